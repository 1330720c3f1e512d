#pragma once
// File operations with platform error codes kept in the returned errors, so that callers can
// test for a missing file or denied access. Paths are UTF-8 on every platform.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velon {

Result<std::string> readFile(const std::filesystem::path& path);

// Creates or truncates path with the given permission bits and writes data whole.
Status writeFile(const std::filesystem::path& path, std::string_view data, int mode);

// Permission bits (octal 600, 644, 700, 750 ...). On Windows they only decide whether a file
// is read-only.
Status setMode(const std::filesystem::path& path, int mode);

// Replaces `to` with `from` in one step.
Status renameReplace(const std::filesystem::path& from, const std::filesystem::path& to);

Status removeFile(const std::filesystem::path& path);
Status createDirectories(const std::filesystem::path& path, int mode);
// True when the path exists (any kind); errors other than absence count as "cannot tell".
Result<bool> pathExists(const std::filesystem::path& path);

// The steps of an atomic replacement and the context text each failure is wrapped in. An
// empty `secure` skips re-applying the permission bits.
struct AtomicWriteTexts {
  std::string_view write;
  std::string_view secure;
  std::string_view replace;
};

// Writes data whole to a new path + ".tmp" (a leftover is removed first, links are not
// followed), re-applies mode, then renames it over path. A failure leaves the old file intact
// and removes the temporary file.
Status writeFileAtomic(const std::filesystem::path& path, std::string_view data, int mode,
                       const AtomicWriteTexts& texts);

// Lexical cleaning: "." and ".." resolved, repeated and trailing separators removed.
std::string cleanPath(std::string_view path);

// Paths from and to UTF-8 text (MinGW would otherwise read narrow strings in the ANSI code page).
std::filesystem::path pathFromUtf8(std::string_view utf8);
std::string pathToUtf8(const std::filesystem::path& path);

// UTF-8 <-> UTF-16 for Windows calls (also compiled on POSIX for tests of the conversion).
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);

}  // namespace velon
