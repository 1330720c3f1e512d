#pragma once
// The release server the update tests talk to: in this process on Linux; on Windows the Linux
// program that the CTest fixture release_server starts (its port comes in a file).

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "net/test_server.h"
#include "release_scenarios.h"
#include "state/support.h"
#include "updater/updater.h"

#ifndef _WIN32
#include "self_signed.h"
#endif

namespace velon::updater::testing {

class ReleaseServer {
 public:
  ReleaseServer() {
#ifdef _WIN32
    const char* file = std::getenv("VELON_RELEASE_SERVER_PORT_FILE");
    unsigned port = 0;
    if (file != nullptr) {
      std::ifstream in(file);
      in >> port;
    }
    if (port == 0 || port > 65535) {
      skip_ = "no release server: the fixture release_server needs build/linux/tests/updater/velon-test-release-server "
              "(scripts/test.sh builds the linux flavour first)";
      return;
    }
    port_ = static_cast<std::uint16_t>(port);
#else
    auto certificate = testrelay::makeSelfSignedCertificate({"127.0.0.1"});
    if (!certificate) {
      skip_ = certificate.error().text();
      return;
    }
    server_ = std::make_unique<net::testing::TestHttpServer>(
        [](const net::testing::TestRequest& r) { return releaseReply(r.target); }, certificate->certificate,
        certificate->privateKey);
    port_ = server_->port();
#endif
  }
  const std::string& skipReason() const { return skip_; }
  std::string url(std::string_view scenario) const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/" + std::string(scenario);
  }

 private:
  std::string skip_;
  std::uint16_t port_ = 0;
#ifndef _WIN32
  std::unique_ptr<net::testing::TestHttpServer> server_;
#endif
};

inline const ReleaseServer& releaseServer() {
  static ReleaseServer server;
  return server;
}

// Options for the test server: its certificate is self-signed, and the program "running" is an
// unsigned file in a temporary folder (the signed cases are signature_test's).
inline UpdateOptions optionsFor(const std::string& base, const state::testing::TempDir& dir) {
  UpdateOptions options;
  options.baseUrl = base;
  options.http.insecureForTests = true;
  std::string exe = dir.text("velon-companion.exe");
  state::testing::writeText(exe, "the running program");
  options.executable = [exe]() -> Result<std::string> { return exe; };
  return options;
}

}  // namespace velon::updater::testing

#define NEED_RELEASE_SERVER()                                          \
  if (!::velon::updater::testing::releaseServer().skipReason().empty()) \
  GTEST_SKIP() << ::velon::updater::testing::releaseServer().skipReason()
