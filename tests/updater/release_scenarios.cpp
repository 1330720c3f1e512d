/*
 * Holds every scenario's replies in memory, keyed by request path, and answers by exact lookup.
 * The Server constructor first registers a complete, valid release for most scenarios, then
 * overwrites or erases single entries to create the one fault each needs, so that order must be
 * kept. The program bytes are also stored by scenario name, which lets a test compare what was
 * downloaded with what was served. The one instance is built on first use and is constant from
 * then on.
 */
#include "release_scenarios.h"

#include <map>
#include <mutex>

#include "base/sha256.h"
#include "updater/release.h"

namespace velon::updater::testing {

namespace {

using net::testing::TestReply;

std::string upper(std::string text) {
  // toupper is undefined for negative values, which a plain char can hold.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string digest(const std::string& bytes) { return toHex(sha256(bytes)); }

// Repeats a line holding the scenario name until size is reached. The bytes are the same in every
// run, yet differ between scenarios, so a program from the wrong release shows.
std::string fakeProgram(std::string_view scenario, std::size_t size) {
  std::string seed = "MZ velon-companion test build of scenario " + std::string(scenario) + "\n";
  std::string bytes;
  bytes.reserve(size);
  while (bytes.size() < size) bytes += seed;
  // The loop ends on a whole line, at or past size; this cuts it to the exact length.
  bytes.resize(size);
  return bytes;
}

TestReply ok(std::string body) {
  TestReply r;
  r.body = std::move(body);
  return r;
}

// The location is sent as given, so it may be relative and the client has to resolve it.
TestReply redirect(int status, std::string location) {
  TestReply r;
  r.status = status;
  r.headers = {{"Location", std::move(location)}};
  return r;
}

// A checksum list naming both platforms' assets with the given digest, in the forms the
// common tools write: binary marker, upper case, two spaces, CRLF.
std::string sums(const std::string& hex) {
  // The first line belongs to another asset and has a different digest, so a client that ignores
  // names fails. hex goes in unchecked, which lets a scenario list a malformed digest.
  return digest("another program") + " *velon-companion-darwin-arm64\n" + upper(hex) + " *" + std::string(kWindowsAsset) +
         "\r\n" + hex + "  " + std::string(kLinuxAsset) + "\n";
}

struct Release {
  std::string manifest;  // latest.json of the scenario
  std::string version;   // folder name (escaped) of the release
  std::string program;   // bytes served as the asset; empty: no asset file
  std::string checksums;  // SHA256SUMS; empty: none
};

class Server {
 public:
  Server() {
    // Returns the release folder so the caller can replace files in it. The version is escaped in
    // the folder path but put into the manifest as it is, behind a "v" that the folder lacks.
    auto release = [&](const std::string& name, const std::string& version, std::size_t size = 2000) {
      std::string program = fakeProgram(name, size);
      std::string folder = "/" + name + "/" + escapePathSegment(version);
      files_["/" + name + "/latest.json"] = ok("{\"name\":\"Velon Companion\",\"version\":\"v" + version + "\"}");
      files_[folder + "/SHA256SUMS"] = ok(sums(digest(program)));
      files_[folder + "/" + std::string(kWindowsAsset)] = ok(program);
      files_[folder + "/" + std::string(kLinuxAsset)] = ok(program);
      // Must come last: the lines above copy the program, and the move leaves it unusable.
      programs_[name] = std::move(program);
      return folder;
    };
    files_["/current/latest.json"] = ok("{\"version\":\"2.0.2\"}");
    files_["/vprefix/latest.json"] = ok("{\"Version\":\"v2.0.2\",\"notes\":\"a fix\"}");
    // The first JSON value ends after 19 bytes. A client that parses the whole body as one
    // document fails on the final brace.
    files_["/padded/latest.json"] = ok("{\"version\":\"2.0.2\"}" + std::string(2 << 20, ' ') + "{");
    release("newer", "2.1.0");
    release("lower", "1.9.0");
    release("escaped", "2.1.0 beta/x");

    std::string folder = release("mismatch", "2.1.0");
    // Well formed and naming the right assets, so the fault shows only when the digests are
    // compared.
    files_[folder + "/SHA256SUMS"] = ok(sums(digest("some other build")));
    folder = release("noasset", "2.1.0");
    files_[folder + "/SHA256SUMS"] = ok(digest("x") + " *velon-companion-darwin-arm64\n");
    folder = release("threefields", "2.1.0");
    // The digests are right, but a third field follows each name.
    files_[folder + "/SHA256SUMS"] = ok(digest(programs_["threefields"]) + " *" + std::string(kWindowsAsset) + " extra\n" +
                                        digest(programs_["threefields"]) + " " + std::string(kLinuxAsset) + " extra\n");
    folder = release("shortdigest", "2.1.0");
    // Leaves 63 hexadecimal digits.
    files_[folder + "/SHA256SUMS"] = ok(sums(digest(programs_["shortdigest"]).substr(1)));
    folder = release("nosums", "2.1.0");
    // An erased file is answered with 404 by reply().
    files_.erase(folder + "/SHA256SUMS");
    folder = release("noprogram", "2.1.0");
    files_.erase(folder + "/" + std::string(kWindowsAsset));
    files_.erase(folder + "/" + std::string(kLinuxAsset));

    // Size limits: the manifest, the checksum list and the program, at and past each.
    files_["/bigmanifest/latest.json"] =
        ok("{\"version\":\"2.1.0\",\"pad\":\"" + std::string(kManifestLimit, 'x') + "\"}");
    folder = release("bigsums", "2.1.0");
    // The valid lines come first and the list is one byte too long, so only the size can be the
    // reason for refusal.
    files_[folder + "/SHA256SUMS"] = ok(padded(sums(digest(programs_["bigsums"])), kChecksumsLimit + 1));
    folder = release("exactsums", "2.1.0");
    files_[folder + "/SHA256SUMS"] = ok(padded(sums(digest(programs_["exactsums"])), kChecksumsLimit));
    release("bigprogram", "2.1.0", kAssetLimit + 1);
    release("program4096", "2.1.0", 4096);
    release("program4097", "2.1.0", 4097);

    // A chain of redirects of every kind to the newer release.
    files_["/redirect/latest.json"] = redirect(302, "/redirect/hop/1");
    // Relative to /redirect/hop/1, this leads to /redirect/hop/hop/2, hence the doubled folder in
    // the next entry.
    files_["/redirect/hop/1"] = redirect(301, "hop/2");
    files_["/redirect/hop/hop/2"] = redirect(307, "/redirect/hop/3");
    files_["/redirect/hop/3"] = redirect(308, "/newer/latest.json");
    files_["/redirect/2.1.0/SHA256SUMS"] = redirect(303, "/newer/2.1.0/SHA256SUMS");
    files_["/redirect/2.1.0/" + std::string(kWindowsAsset)] = redirect(302, "/newer/2.1.0/" + std::string(kWindowsAsset));
    files_["/redirect/2.1.0/" + std::string(kLinuxAsset)] = redirect(302, "/newer/2.1.0/" + std::string(kLinuxAsset));
    // Has to follow the newer release, whose bytes this scenario ends up serving.
    programs_["redirect"] = programs_["newer"];
    // Points to itself, so only the client's own limit on redirects ends it.
    files_["/loop/latest.json"] = redirect(302, "/loop/latest.json");
    // Out of TLS to plain HTTP (where the checksums could be anyone's), for the manifest and for
    // the checksum list.
    files_["/downgrade/latest.json"] = redirect(302, "http://127.0.0.1:9/newer/latest.json");
    folder = release("downgradesums", "2.1.0");
    // The manifest is still served normally, so the client meets the plain HTTP address only at
    // the checksum step.
    files_[folder + "/SHA256SUMS"] = redirect(302, "http://127.0.0.1:9/newer/2.1.0/SHA256SUMS");
    // A version with control characters, which the update command prints.
    folder = release("controls", "2.1.0\x1b]0;owned\x07");
    // Replaces the manifest made above, because JSON forbids raw control characters in a string.
    // Once decoded, the escapes give the same version as the folder name.
    files_["/controls/latest.json"] = ok("{\"version\":\"2.1.0\\u001b]0;owned\\u0007\"}");

    // Nothing is left once the leading "v" is removed.
    files_["/onlyv/latest.json"] = ok("{\"version\":\"v\"}");
    files_["/noversion/latest.json"] = ok("{\"name\":\"Velon Companion\"}");
    files_["/numberversion/latest.json"] = ok("{\"version\":2.1}");
    files_["/notjson/latest.json"] = ok("<html>maintenance</html>");
    TestReply broken;
    broken.status = 500;
    files_["/broken/latest.json"] = broken;
    TestReply hang;
    hang.hang = true;
    files_["/hang/latest.json"] = hang;
  }

  // The whole target must match, including any query. The reply is a copy, so the caller may
  // change it.
  TestReply reply(const std::string& target) const {
    auto it = files_.find(target);
    if (it == files_.end()) {
      TestReply missing;
      missing.status = 404;
      missing.body = "not found\n";
      return missing;
    }
    return it->second;
  }

  // The reference stays valid for the rest of the program. An unknown scenario gives an empty
  // string, not an error.
  const std::string& program(std::string_view scenario) const {
    static const std::string none;
    auto it = programs_.find(std::string(scenario));
    return it == programs_.end() ? none : it->second;
  }

 private:
  // Checksum lines followed by comment-free filler lines up to exactly size bytes.
  static std::string padded(std::string list, std::size_t size) {
    // With 81 bytes to fill, the first round adds an 80-byte line and the second a lone line feed,
    // ending exactly at size. A list already that long is returned unchanged.
    while (list.size() < size) {
      std::size_t room = size - list.size();
      std::string line = room > 80 ? std::string(79, '#') + "\n" : std::string(room - 1, '#') + "\n";
      if (room == 1) line = "\n";
      list += line;
    }
    return list;
  }

  std::map<std::string, TestReply> files_;
  std::map<std::string, std::string> programs_;
};

// The language makes this initialization happen once, even with several threads. The first caller
// waits while all the programs are built, including the one past the asset limit.
const Server& server() {
  static const Server instance;
  return instance;
}

}  // namespace

TestReply releaseReply(const std::string& target) { return server().reply(target); }

const std::string& programOf(std::string_view scenario) { return server().program(scenario); }

}  // namespace velon::updater::testing
