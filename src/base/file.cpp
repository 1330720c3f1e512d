/*
 * Builds on the primitives of the platform files to replace a file atomically, and holds the path
 * and text conversions that need no system call. The atomic write runs removeEntry, writeNewFile,
 * setMode and renameReplace in that order, so the old file stays until the last step. cleanPath
 * works on the text alone and never looks at the disk. Paths pass through widen and narrow on
 * Windows and keep their bytes elsewhere; ill-formed text becomes U+FFFD there instead of an
 * error.
 */
#include "base/file.h"

#include <vector>

#include "base/utf8.h"

namespace velon {

namespace {

#ifdef _WIN32
constexpr bool kWindowsPaths = true;
#else
constexpr bool kWindowsPaths = false;
#endif

bool isSeparator(char c) { return c == '/' || (kWindowsPaths && c == '\\'); }

}  // namespace

Status writeFileAtomic(const std::filesystem::path& path, std::string_view data, int mode,
                       const AtomicWriteTexts& texts) {
  std::filesystem::path temp = path;
  // Next to the target, so that the rename stays within one folder.
  temp += ".tmp";
  // A leftover from a crash, or a link planted there, goes first: the data (keys, tokens) must
  // land in a new file of our own, and one that reappears meanwhile fails the write. A folder
  // stays and makes the write fail.
  (void)removeEntry(temp);
  auto steps = [&]() -> Status {
    VELON_TRY_WRAP(writeNewFile(temp, data, mode), std::string(texts.write));
    // The mode given at creation can be cut down by the process umask; this step sets the exact
    // bits before the file gets its final name.
    if (!texts.secure.empty()) VELON_TRY_WRAP(setMode(temp, mode), std::string(texts.secure));
    VELON_TRY_WRAP(renameReplace(temp, path), std::string(texts.replace));
    return {};
  };
  Status done = steps();
  if (!done) (void)removeEntry(temp);  // no copy of the data left behind
  return done;
}

std::string cleanPath(std::string_view path) {
  const char sep = kWindowsPaths ? '\\' : '/';
  std::string prefix;
  std::size_t pos = 0;
  if (kWindowsPaths && path.size() >= 2 && path[1] == ':') {
    prefix = std::string(path.substr(0, 2));
    pos = 2;
  } else if (kWindowsPaths && path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) {
    // UNC \\server\share: the share root is part of the prefix.
    std::size_t end = 2;
    // Takes server, one separator, then share: for \\srv\share\x, end goes 2, 5, 6, 11, and the
    // separator at 11 makes the rest rooted.
    for (int part = 0; part < 2 && end < path.size(); ++part) {
      while (end < path.size() && !isSeparator(path[end])) ++end;
      if (part == 0 && end < path.size()) ++end;
    }
    prefix = std::string(path.substr(0, end));
    for (char& c : prefix) c = isSeparator(c) ? sep : c;
    pos = end;
  }
  bool rooted = pos < path.size() && isSeparator(path[pos]);
  std::vector<std::string_view> parts;
  while (pos < path.size()) {
    while (pos < path.size() && isSeparator(path[pos])) ++pos;
    std::size_t start = pos;
    while (pos < path.size() && !isSeparator(path[pos])) ++pos;
    std::string_view part = path.substr(start, pos - start);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the last kept name. Above a root it is dropped, in a relative path it is
      // kept: /../b gives /b, a/../../b gives ../b.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = prefix;
  if (rooted) out.push_back(sep);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back(sep);
    out.append(parts[i]);
  }
  if (parts.empty() && !rooted) out += ".";
  return out;
}

std::filesystem::path pathFromUtf8(std::string_view utf8) {
  if constexpr (kWindowsPaths) return std::filesystem::path(widen(utf8));
  return std::filesystem::path(std::string(utf8));
}

std::string pathToUtf8(const std::filesystem::path& path) {
  if constexpr (kWindowsPaths) return narrow(path.wstring());
  return path.string();
}

std::wstring widen(std::string_view utf8) {
  std::wstring out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    Utf8Rune r = decodeUtf8(utf8, i);
    std::int32_t cp = r.codePoint < 0 ? 0xFFFD : r.codePoint;
    i += r.length;
    if constexpr (sizeof(wchar_t) == 2) {
      if (cp >= 0x10000) {
        // U+1F600 leaves 0xF600 here, which splits into 0xD83D and 0xDE00.
        cp -= 0x10000;
        out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
        continue;
      }
    }
    out.push_back(static_cast<wchar_t>(cp));
  }
  return out;
}

std::string narrow(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    std::int32_t cp = static_cast<std::int32_t>(wide[i]);
    if constexpr (sizeof(wchar_t) == 2) {
      cp &= 0xFFFF;
      // A high surrogate is joined only with a low one right behind it; a lone half falls through
      // to the replacement below.
      if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < wide.size()) {
        std::int32_t low = static_cast<std::int32_t>(wide[i + 1]) & 0xFFFF;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          ++i;
        }
      }
    }
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF || cp < 0) cp = 0xFFFD;
    appendUtf8(out, cp);
  }
  return out;
}

}  // namespace velon
