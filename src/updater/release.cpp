/*
 * Turns the release server's texts into the addresses, names and digests an update needs. Apart
 * from releaseBaseUrl, which reads the environment, the functions work only on their arguments and
 * build settings and share no state. A base address and a version give the release's folder; the
 * asset name is then both looked up in the checksum list and requested from that folder.
 */
#include "updater/release.h"

#include <optional>
#include <vector>

#include "base/env.h"
#include "base/json_scan.h"

namespace velon::updater {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Runs of blanks count as one separator and blanks at either end add no empty field. The results
// are views into line, so they last only as long as its text.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::string_view defaultReleaseUrl() { return VELON_DEFAULT_RELEASE_URL; }

std::string trimBase(std::string_view base) {
  if (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

std::string releaseBaseUrl() {
  std::string configured = getEnv("VELON_COMPANION_RELEASE_URL").value_or("");
  // The view is taken of a local string, which is fine only because trimBase copies it before this
  // function returns.
  return trimBase(configured.empty() ? defaultReleaseUrl() : std::string_view(configured));
}

std::string latestVersion(std::string_view manifestVersion) {
  if (manifestVersion.starts_with('v')) manifestVersion.remove_prefix(1);
  return std::string(manifestVersion);
}

std::string escapePathSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : segment) {
    // Shifting a negative char would index outside kHex, so bytes from 0x80 up are handled as
    // unsigned. For example "1.2+b/3" becomes "1.2%2Bb%2F3": the slash cannot open another path
    // level.
    auto b = static_cast<unsigned char>(c);
    bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                      b == '.' || b == '_' || b == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

std::string releaseFolder(std::string_view base, std::string_view version) {
  return std::string(base) + "/" + escapePathSegment(version);
}

std::string releaseAssetName() {
#ifdef _WIN32
  constexpr std::string_view system = "windows", suffix = ".exe";
#else
  constexpr std::string_view system = "linux", suffix = "";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  constexpr std::string_view arch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  constexpr std::string_view arch = "arm64";
#else
#error "no release asset for this architecture"
#endif
  return "velon-companion-" + std::string(system) + "-" + std::string(arch) + std::string(suffix);
}

Result<std::string> checksumFor(std::string_view list, std::string_view asset) {
  while (!list.empty()) {
    std::size_t end = list.find('\n');
    std::string_view line = list.substr(0, end);
    // Without a line feed the rest is the last line. Each pass shortens the list, so the loop
    // ends.
    list.remove_prefix(end == std::string_view::npos ? list.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kMaxChecksumLine) return fail("read SHA256SUMS: line longer than 64 KiB");
    auto parts = fields(line);
    // Blank lines and names containing spaces do not give two fields and are passed over.
    if (parts.size() != 2) continue;
    std::string_view name = parts[1];
    if (name.starts_with('*')) name.remove_prefix(1);
    if (name != asset) continue;
    // Only the length is checked here; a digest with wrong characters fails the later comparison.
    // The first line naming the asset decides, so a bad length there is not made good by a later
    // line.
    if (parts[0].size() == 64) return std::string(parts[0]);
    break;
  }
  return fail("SHA256SUMS does not contain " + std::string(asset));
}

std::string_view firstJsonValue(std::string_view text) {
  std::optional<std::size_t> end = firstJsonValueEnd(text);
  return end ? text.substr(0, *end) : text;
}

std::string stagedPath(std::string_view executable) {
#ifdef _WIN32
  return std::string(executable) + ".new.exe";
#else
  return std::string(executable) + ".new";
#endif
}

}  // namespace velon::updater
