// Update against a local HTTPS release server: in this process on Linux, and on Windows the
// Linux server that the CTest fixture release_server starts (Schannel meets OpenSSL).

#include "updater/updater.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "base/file.h"
#include "base/sha256.h"
#include "net/tls.h"
#include "release_scenarios.h"
#include "release_test_server.h"
#include "state/support.h"
#include "updater/release.h"

namespace velon::updater {
namespace {

using namespace std::chrono_literals;
using state::testing::readText;
using state::testing::TempDir;
using testing::optionsFor;
using testing::releaseServer;

std::string asset() { return releaseAssetName(); }

// A row names only what differs from these defaults. A non-empty error makes it a failure row, and
// the test then reads neither latest nor staged. A success row has to set latest, because the test
// compares it with the result.
struct Case {
  const char* scenario;
  const char* current = "2.0.2";
  // Success: the latest version, and whether the scenario's program is staged.
  const char* latest = nullptr;
  bool staged = false;
  // Failure: the error text; "..." stands for a part left unchecked.
  std::string error;
};

// Built at run time because three of the expected errors contain the asset name. The row "newer/"
// gives a base URL that ends in a slash and expects the same outcome as "newer". The row "lower"
// expects 1.9.0 to be staged over 2.0.2, so a release does not need a higher number to be taken.
// The last two rows ask for a good release but fail on the current version, "dev" or empty.
std::vector<Case> cases() {
  return {
      {.scenario = "current", .latest = "2.0.2"},
      {.scenario = "vprefix", .latest = "2.0.2"},
      {.scenario = "padded", .latest = "2.0.2"},
      {.scenario = "newer", .latest = "2.1.0", .staged = true},
      {.scenario = "newer/", .latest = "2.1.0", .staged = true},
      {.scenario = "lower", .latest = "1.9.0", .staged = true},
      {.scenario = "escaped", .latest = "2.1.0 beta/x", .staged = true},
      {.scenario = "redirect", .latest = "2.1.0", .staged = true},
      {.scenario = "exactsums", .latest = "2.1.0", .staged = true},
      {.scenario = "mismatch", .error = "update checksum did not match SHA256SUMS"},
      {.scenario = "noasset", .error = "SHA256SUMS does not contain " + asset()},
      {.scenario = "threefields", .error = "SHA256SUMS does not contain " + asset()},
      {.scenario = "shortdigest", .error = "SHA256SUMS does not contain " + asset()},
      {.scenario = "missing", .error = "check latest release: release server returned 404 Not Found"},
      {.scenario = "broken", .error = "check latest release: release server returned 500 Internal Server Error"},
      {.scenario = "onlyv", .error = "latest release has no version"},
      {.scenario = "noversion", .error = "latest release has no version"},
      {.scenario = "numberversion", .error = "check latest release: cannot decode member \"version\": want string, got number"},
      {.scenario = "notjson", .error = "check latest release: ..."},
      {.scenario = "bigmanifest", .error = "check latest release: ..."},
      {.scenario = "loop", .error = "check latest release: GET ...stopped after 10 redirects"},
      {.scenario = "downgrade",
       .error = "check latest release: GET ...: refused a redirect from https to http://127.0.0.1:9/newer/latest.json"},
      {.scenario = "downgradesums",
       .error = "download release checksums: GET ...: refused a redirect from https to "
                "http://127.0.0.1:9/newer/2.1.0/SHA256SUMS"},
      {.scenario = "nosums", .error = "download release checksums: download returned 404 Not Found"},
      {.scenario = "bigsums", .error = "download release checksums: download exceeded 1048576 bytes"},
      {.scenario = "noprogram", .error = "download update: download returned 404 Not Found"},
      {.scenario = "newer", .current = "dev", .error = "updates require a versioned release build"},
      {.scenario = "newer", .current = "", .error = "updates require a versioned release build"},
  };
}

// want may leave out a middle or an end with "...".
void expectError(const std::string& got, const std::string& want) {
  // Only the first "..." is a gap. For "check latest release: GET ...stopped after 10 redirects"
  // the text must start with "check latest release: GET " and end with "stopped after 10
  // redirects", while the URL between them is free.
  std::size_t gap = want.find("...");
  if (gap == std::string::npos) {
    EXPECT_EQ(got, want);
    return;
  }
  // When want ends with "...", the part after the gap is empty and every text ends with it, so
  // only the beginning is compared.
  EXPECT_TRUE(got.starts_with(want.substr(0, gap)) && got.ends_with(want.substr(gap + 3))) << got;
}

std::string stagedFile(const TempDir& dir) { return stagedPath(dir.text("velon-companion.exe")); }

TEST(Update, AgainstTheReleaseServer) {
  NEED_RELEASE_SERVER();
  for (const Case& c : cases()) {
    SCOPED_TRACE(std::string(c.scenario) + " from " + c.current);
    TempDir dir;
    auto ctx = Context::background().withTimeout(120s);
    auto result = Update(ctx, c.current, optionsFor(releaseServer().url(c.scenario), dir));
    if (!c.error.empty()) {
      ASSERT_FALSE(result) << "updated to " << result->latest;
      expectError(result.error().text(), c.error);
      EXPECT_FALSE(std::filesystem::exists(pathFromUtf8(stagedFile(dir)))) << "staged after a failure";
      continue;
    }
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->current, c.current);
    EXPECT_EQ(result->latest, c.latest);
    EXPECT_EQ(result->restartNeeded, c.staged);
    if (!c.staged) {
      EXPECT_EQ(result->message, "already up to date");
      EXPECT_FALSE(std::filesystem::exists(pathFromUtf8(stagedFile(dir))));
      continue;
    }
    EXPECT_EQ(result->message, "verified update staged at " + stagedFile(dir) +
                                   "; stop the service and replace the existing executable");
    std::string scenario = c.scenario;
    if (scenario.ends_with('/')) scenario.pop_back();
    EXPECT_EQ(readText(pathFromUtf8(stagedFile(dir))), testing::programOf(scenario));
    EXPECT_EQ(readText(dir.path() / "velon-companion.exe"), "the running program") << "the running program is not touched";
  }
}

TEST(Update, ProgramSizeLimit) {
  NEED_RELEASE_SERVER();
  // At a small limit, so that the boundary costs no large downloads.
  struct Case {
    const char* scenario;
    bool staged;
  };
  // The limit is inclusive: a program of 4096 bytes is staged, and one byte more is refused with
  // nothing left at the staged path.
  for (Case c : {Case{"program4096", true}, Case{"program4097", false}}) {
    SCOPED_TRACE(c.scenario);
    TempDir dir;
    UpdateOptions options = optionsFor(releaseServer().url(c.scenario), dir);
    options.assetLimit = 4096;
    auto result = Update(Context::background().withTimeout(60s), "2.0.2", options);
    if (c.staged) {
      ASSERT_TRUE(result) << result.error().text();
      EXPECT_EQ(readText(pathFromUtf8(stagedFile(dir))), testing::programOf(c.scenario));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), "download update: download exceeded 4096 bytes");
      EXPECT_FALSE(std::filesystem::exists(pathFromUtf8(stagedFile(dir))));
    }
  }
}

#ifndef _WIN32
// The options leave assetLimit alone, so this meets the default: 100 * 1024 * 1024 = 104857600
// bytes.
TEST(Update, ProgramsOver100MiBAreRefused) {
  NEED_RELEASE_SERVER();
  TempDir dir;
  auto result = Update(Context::background().withTimeout(120s), "2.0.2", optionsFor(releaseServer().url("bigprogram"), dir));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "download update: download exceeded 104857600 bytes");
  EXPECT_FALSE(std::filesystem::exists(pathFromUtf8(stagedFile(dir))));
}
#endif

TEST(Update, EachRequestEndsWithinItsTimeLimit) {
  NEED_RELEASE_SERVER();
  TempDir dir;
  UpdateOptions options = optionsFor(releaseServer().url("hang"), dir);
  options.requestTimeout = 300ms;
  auto started = std::chrono::steady_clock::now();
  // The context has no deadline of its own, so the 300 ms request limit is what has to end the
  // wait.
  auto result = Update(Context::background(), "2.0.2", options);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().text().starts_with("check latest release: ")) << result.error().text();
  // The timeout must still be recognisable after the error has been given its "check latest
  // release: " prefix.
  EXPECT_TRUE(isTimeout(result.error())) << result.error().text();
  // The bound is far above 300 ms so that a slow machine does not fail the test, yet it still
  // catches a limit that is ignored.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// Records what the client sends, to see its request headers.
class RecordingStream final : public net::Stream {
 public:
  // The stream owns inner but only refers to sent, so the string has to outlive every stream that
  // records into it.
  RecordingStream(std::unique_ptr<net::Stream> inner, std::string& sent) : inner_(std::move(inner)), sent_(sent) {}
  Result<std::size_t> readSome(const Context& ctx, std::span<std::uint8_t> buffer) override {
    return inner_->readSome(ctx, buffer);
  }
  Status writeAll(const Context& ctx, std::span<const std::uint8_t> data) override {
    // Recorded before it is passed on, so the text also holds data whose write then fails. The
    // wrapper sits outside the TLS stream and therefore sees the request before encryption.
    sent_.append(reinterpret_cast<const char*>(data.data()), data.size());
    return inner_->writeAll(ctx, data);
  }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<net::Stream> inner_;
  std::string& sent_;
};

TEST(Update, IdentifiesItselfToTheReleaseServer) {
  NEED_RELEASE_SERVER();
  TempDir dir;
  std::string sent;
  UpdateOptions options = optionsFor(releaseServer().url("newer"), dir);
  // A custom dial supplies the whole connection, so it has to do the TLS handshake itself before
  // wrapping the stream. Every connection appends to the same string, so the counts below do not
  // depend on how many connections the client opens.
  options.http.dial = [&sent](const Context& ctx, const net::Url& url) -> Result<std::unique_ptr<net::Stream>> {
    auto stream = VELON_TRY(net::dialTls(ctx, url.host, url.port, net::TlsOptions{url.host, true}));
    return std::unique_ptr<net::Stream>(std::make_unique<RecordingStream>(std::move(stream), sent));
  };
  ASSERT_TRUE(Update(Context::background().withTimeout(60s), "2.0.2", options));
  // The manifest, the checksum list and the program, each with the product's name.
  std::size_t requests = 0;
  // Searching again from at + 1 steps past the match just counted; searching from at would find it
  // forever.
  for (std::size_t at = sent.find("GET "); at != std::string::npos; at = sent.find("GET ", at + 1)) ++requests;
  EXPECT_EQ(requests, 3u) << sent;
  std::size_t agents = 0;
  // The line end is part of the search text, so a longer value, such as the name followed by a
  // version, would not count.
  for (std::size_t at = sent.find("User-Agent: Velon-Companion\r\n"); at != std::string::npos;
       at = sent.find("User-Agent: Velon-Companion\r\n", at + 1)) {
    ++agents;
  }
  EXPECT_EQ(agents, 3u) << sent;
}

TEST(Update, ACancelledContextStopsTheRequest) {
  NEED_RELEASE_SERVER();
  TempDir dir;
  auto ctx = Context::background().withCancel();
  // Cancelled before the update starts, so the outcome does not depend on timing.
  ctx.cancel();
  auto result = Update(ctx, "2.0.2", optionsFor(releaseServer().url("newer"), dir));
  ASSERT_FALSE(result);
  // Checks the kind of error and not its wording, so cancellation must stay recognisable through
  // any text wrapped around it.
  EXPECT_TRUE(is(result.error(), kCanceled)) << result.error().text();
}

}  // namespace
}  // namespace velon::updater
