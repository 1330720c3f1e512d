/*
 * Implements the same file operations with Win32 calls, on wide paths, and returns failures as
 * errors made from the thread's last-error code. Since pathError reads that code itself, the code
 * around it saves and restores it wherever another call could come between. Writers pass their
 * handle to writeAll, which flushes, closes and only then applies the read-only attribute. Links
 * are handled by opening the reparse point itself and judging the attributes of the opened handle;
 * removeTree relies on this through removeEntry for whatever is not a real folder.
 */
#include "base/file.h"

#include <windows.h>

#include "base/os_handles.h"

namespace velon {

namespace {

// ERROR_STOPPED_ON_SYMLINK, which the MinGW headers lack: what the system itself answers when an
// open stops at a link.
constexpr DWORD kStoppedOnLink = 681;

// Must run right after the failing call, or after SetLastError has put the wanted code back.
Error pathError(std::string_view op, const std::filesystem::path& path) {
  return Error::fromWin32(GetLastError(), std::string(op) + " " + narrow(path.wstring()));
}

// Windows has no permission bits; the owner-write bit decides whether a file is read-only.
Status applyReadOnly(const std::filesystem::path& path, int mode) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return fail(pathError("chmod", path));
  // Only bit 0200 matters: 0600 and 0644 both clear the attribute, 0400 sets it. The other
  // attributes are carried over.
  DWORD wanted = (mode & 0200) ? (attrs & ~DWORD(FILE_ATTRIBUTE_READONLY)) : (attrs | FILE_ATTRIBUTE_READONLY);
  if (wanted != attrs && !SetFileAttributesW(path.c_str(), wanted)) return fail(pathError("chmod", path));
  return {};
}

Result<std::string> readAll(HANDLE file, const std::filesystem::path& path) {
  std::string out;
  char buffer[16384];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &n, nullptr)) return fail(pathError("read", path));
    // A successful read of zero bytes is the end of the file.
    if (n == 0) break;
    out.append(buffer, n);
  }
  return out;
}

Status writeAll(UniqueFileHandle file, const std::filesystem::path& path, std::string_view data, int mode) {
  std::size_t done = 0;
  while (done < data.size()) {
    // WriteFile counts in a 32-bit DWORD, so larger data goes out in pieces of at most 1 GiB; 2.5
    // GiB takes at least three calls.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(file.get(), data.data() + done, chunk, &n, nullptr)) return fail(pathError("write", path));
    done += n;
  }
  if (!FlushFileBuffers(file.get())) return fail(pathError("sync", path));
  // The handle is closed before the attribute is changed by path. An earlier failure returns with
  // the attribute untouched.
  file.reset();
  return applyReadOnly(path, mode);
}

// The entry at path itself, a link not followed; INVALID_FILE_ATTRIBUTES when it cannot be
// opened (GetLastError tells why).
struct OpenedEntry {
  UniqueFileHandle handle;
  DWORD attributes = INVALID_FILE_ATTRIBUTES;
};

OpenedEntry openEntry(const std::filesystem::path& path, DWORD access) {
  OpenedEntry entry;
  // Backup semantics are needed to open a folder at all, and the reparse flag opens a link instead
  // of its target. Full sharing lets the open succeed beside other handles that allow it.
  entry.handle.reset(CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!entry.handle) return entry;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(entry.handle.get(), &info)) {
    // Closing the handle may change the last error, which the caller still needs for its message.
    DWORD err = GetLastError();
    entry.handle.reset();
    SetLastError(err);
    return entry;
  }
  entry.attributes = info.dwFileAttributes;
  return entry;
}

// Any reparse point counts as a link, junctions included, not just symbolic links.
bool isLink(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
// INVALID_FILE_ATTRIBUTES has all bits set, the reparse bit too, so a failed query gives false
// here.
bool isRealFolder(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_DIRECTORY) && !isLink(attributes); }

// Empties a folder depth first and then removes it; an entry that has already vanished counts as
// done. The first failure stops the walk and leaves the rest in place.
Status removeTreeAt(const std::filesystem::path& path, int depth) {
  DWORD attributes = GetFileAttributesW(path.c_str());  // of a link itself, not of its target
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
    SetLastError(err);
    return fail(pathError("stat", path));
  }
  // Files and links go through removeEntry, which checks again on the opened handle and refuses a
  // real folder.
  if (!isRealFolder(attributes)) return removeEntry(path);
  if (depth > kMaxTreeDepth) return fail(Error::fromWin32(ERROR_CANT_RESOLVE_FILENAME, "remove " + narrow(path.wstring())));
  std::wstring pattern = path.wstring() + L"\\*";
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    if (GetLastError() != ERROR_FILE_NOT_FOUND) return fail(pathError("read folder", path));
  } else {
    // Lives only in this block, so the search is closed before RemoveDirectoryW; an open search
    // handle keeps the folder in use.
    std::unique_ptr<void, decltype(&FindClose)> closer(search, FindClose);
    do {
      std::wstring_view name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      VELON_TRY(removeTreeAt(path / name, depth + 1));
    } while (FindNextFileW(search, &found));
    // FindNextFileW returns false at the end as well as on an error, and only this code marks the
    // normal end.
    if (GetLastError() != ERROR_NO_MORE_FILES) return fail(pathError("read folder", path));
  }
  // RemoveDirectoryW refuses a read-only folder. The result is not checked, as a failure shows up
  // in the removal that follows.
  if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path.c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
  if (!RemoveDirectoryW(path.c_str())) return fail(pathError("remove", path));
  return {};
}

}  // namespace

Result<std::string> readFile(const std::filesystem::path& path) {
  // Shares everything, so a reader does not keep others from writing, renaming or deleting the
  // file meanwhile.
  UniqueFileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return fail(pathError("open", path));
  return readAll(file.get(), path);
}

Result<std::string> readFileNoFollow(const std::filesystem::path& path) {
  UniqueFileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) return fail(pathError("open", path));
  // The check is made on the handle that is then read, so swapping the path in between changes
  // nothing.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info)) return fail(pathError("open", path));
  if (isLink(info.dwFileAttributes)) {
    return fail(linkRefused(path));
  }
  return readAll(file.get(), path);
}

Error linkRefused(const std::filesystem::path& path) {
  return Error::fromWin32(kStoppedOnLink, "open " + narrow(path.wstring()));
}

bool isLinkRefused(const Error& err) { return hasWin32Code(err, kStoppedOnLink); }

Status writeFile(const std::filesystem::path& path, std::string_view data, int mode) {
  // A read-only leftover temporary file would block the truncation.
  DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    SetFileAttributesW(path.c_str(), attrs & ~DWORD(FILE_ATTRIBUTE_READONLY));
  }
  // Share mode 0 keeps others from opening the file while it is being written.
  UniqueFileHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return fail(pathError("open", path));
  return writeAll(std::move(file), path, data, mode);
}

Status writeNewFile(const std::filesystem::path& path, std::string_view data, int mode) {
  // CREATE_NEW fails on anything already there, a link included, and so never follows one.
  UniqueFileHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) {
    // A folder where the file goes is refused as Windows refuses any write of a file over a
    // folder, with access denied, not as a file that exists.
    if (GetLastError() == ERROR_FILE_EXISTS && isRealFolder(GetFileAttributesW(path.c_str()))) {
      SetLastError(ERROR_ACCESS_DENIED);
    }
    return fail(pathError("open", path));
  }
  // writeAll already applies the mode, as a file cannot be created with permission bits here.
  return writeAll(std::move(file), path, data, mode);
}

Status setMode(const std::filesystem::path& path, int mode) { return applyReadOnly(path, mode); }

Status renameReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Write-through returns only once the move is on disk, the part that the folder sync plays on
  // POSIX. Copying is not allowed for, so a move to another volume fails.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(Error::fromWin32(GetLastError(), "rename " + narrow(from.wstring()) + " " + narrow(to.wstring())));
  }
  return {};
}

Status removeFile(const std::filesystem::path& path) {
  // Unlike removeEntry, this fails on a read-only file.
  if (!DeleteFileW(path.c_str())) return fail(pathError("remove", path));
  return {};
}

Status removeEntry(const std::filesystem::path& path) {
  // DELETE is needed for the disposition, and the two attribute rights for reading and clearing
  // the read-only attribute.
  OpenedEntry entry = openEntry(path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
  if (!entry.handle) return fail(pathError("remove", path));
  if (isRealFolder(entry.attributes)) {
    return fail(Error::fromWin32(ERROR_DIRECTORY, "remove " + narrow(path.wstring())));
  }
  if (entry.attributes & FILE_ATTRIBUTE_READONLY) {
    // A read-only file cannot be marked for deletion.
    FILE_BASIC_INFO basic{};
    // The time fields stay zero, which leaves the file's times unchanged.
    basic.FileAttributes = entry.attributes & ~DWORD(FILE_ATTRIBUTE_READONLY);
    // Zero would mean "leave the attributes alone". A file with only the read-only attribute comes
    // to zero here, so FILE_ATTRIBUTE_NORMAL has to say "none".
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(entry.handle.get(), FileBasicInfo, &basic, sizeof basic)) {
      return fail(pathError("remove", path));
    }
  }
  // The entry goes when the handle, opened on the link itself, is closed.
  FILE_DISPOSITION_INFO disposition{TRUE};
  if (!SetFileInformationByHandle(entry.handle.get(), FileDispositionInfo, &disposition, sizeof disposition)) {
    return fail(pathError("remove", path));
  }
  return {};
}

Status removeTree(const std::filesystem::path& path) {
  std::filesystem::path target = path;
  if (!target.has_filename() && target.has_relative_path()) target = target.parent_path();  // "dir\" names dir
  return removeTreeAt(target, 0);
}

Status createDirectories(const std::filesystem::path& path, int mode) {
  (void)mode;  // access on Windows is governed by access lists, not bits
  DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    // The query above succeeded and left no error code, so one is set for pathError.
    SetLastError(ERROR_DIRECTORY);
    return fail(pathError("mkdir", path));
  }
  std::filesystem::path parent = path.parent_path();
  // Stops below the root: for C:\a\b it recurses for C:\a but not for C:\.
  if (!parent.empty() && parent != path && parent != path.root_path()) VELON_TRY(createDirectories(parent, mode));
  if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return fail(pathError("mkdir", path));
  }
  return {};
}

Result<bool> pathExists(const std::filesystem::path& path) {
  // Looks at the entry itself, so a dangling link counts as existing.
  if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  DWORD err = GetLastError();
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return false;
  SetLastError(err);
  return fail(pathError("stat", path));
}

}  // namespace velon
