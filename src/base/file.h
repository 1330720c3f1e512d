#pragma once
// File operations with platform error codes kept in the returned errors, so that callers can
// test for a missing file or denied access. Paths are UTF-8 on every platform.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velon {

Result<std::string> readFile(const std::filesystem::path& path);

// Reads the file at path itself: a symbolic link, junction or other reparse point there is
// refused (isLinkRefused), never followed. For files of a state folder that another account
// might have planted a link in.
Result<std::string> readFileNoFollow(const std::filesystem::path& path);
// The error of the ...NoFollow operations for a link they did not follow, and its test.
Error linkRefused(const std::filesystem::path& path);
bool isLinkRefused(const Error& err);

// Creates or truncates path with the given permission bits and writes data whole.
Status writeFile(const std::filesystem::path& path, std::string_view data, int mode);
// Like writeFile, but path must not exist yet, not even as a link.
Status writeNewFile(const std::filesystem::path& path, std::string_view data, int mode);

// Permission bits (octal 600, 644, 700, 750 ...). On Windows they only decide whether a file
// is read-only.
Status setMode(const std::filesystem::path& path, int mode);

// Replaces `to` with `from` in one step.
Status renameReplace(const std::filesystem::path& from, const std::filesystem::path& to);

Status removeFile(const std::filesystem::path& path);
// Removes the entry at path itself, never what it points to: a file (read-only too) or a link
// of either kind (to a file or to a folder). A real folder is left alone and is an error.
Status removeEntry(const std::filesystem::path& path);
// Removes path with everything in it. A link inside is removed, never entered; a link at path
// itself is removed alone. An absent path is no error. Folders nested deeper than
// kMaxTreeDepth are refused.
inline constexpr int kMaxTreeDepth = 64;
Status removeTree(const std::filesystem::path& path);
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

// Writes data whole to a new path + ".tmp" (a leftover, or a link planted there, is removed
// first and the file is then created new, so no link is followed), re-applies mode, then
// renames it over path. A failure leaves the old file intact and removes the temporary file.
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
