#include "base/file.h"

#include <windows.h>

#include "base/os_handles.h"

namespace velon {

namespace {

Error pathError(std::string_view op, const std::filesystem::path& path) {
  return Error::fromWin32(GetLastError(), std::string(op) + " " + narrow(path.wstring()));
}

// Windows has no permission bits; the owner-write bit decides whether a file is read-only.
Status applyReadOnly(const std::filesystem::path& path, int mode) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return fail(pathError("chmod", path));
  DWORD wanted = (mode & 0200) ? (attrs & ~DWORD(FILE_ATTRIBUTE_READONLY)) : (attrs | FILE_ATTRIBUTE_READONLY);
  if (wanted != attrs && !SetFileAttributesW(path.c_str(), wanted)) return fail(pathError("chmod", path));
  return {};
}

}  // namespace

Result<std::string> readFile(const std::filesystem::path& path) {
  UniqueFileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return fail(pathError("open", path));
  std::string out;
  char buffer[16384];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) return fail(pathError("read", path));
    if (n == 0) break;
    out.append(buffer, n);
  }
  return out;
}

Status writeFile(const std::filesystem::path& path, std::string_view data, int mode) {
  // A read-only leftover temporary file would block the truncation.
  DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    SetFileAttributesW(path.c_str(), attrs & ~DWORD(FILE_ATTRIBUTE_READONLY));
  }
  UniqueFileHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return fail(pathError("open", path));
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(file.get(), data.data() + done, chunk, &n, nullptr)) return fail(pathError("write", path));
    done += n;
  }
  if (!FlushFileBuffers(file.get())) return fail(pathError("sync", path));
  file.reset();
  return applyReadOnly(path, mode);
}

Status setMode(const std::filesystem::path& path, int mode) { return applyReadOnly(path, mode); }

Status renameReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(Error::fromWin32(GetLastError(), "rename " + narrow(from.wstring()) + " " + narrow(to.wstring())));
  }
  return {};
}

Status removeFile(const std::filesystem::path& path) {
  if (!DeleteFileW(path.c_str())) return fail(pathError("remove", path));
  return {};
}

Status createDirectories(const std::filesystem::path& path, int mode) {
  (void)mode;  // access on Windows is governed by access lists, not bits
  DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    SetLastError(ERROR_DIRECTORY);
    return fail(pathError("mkdir", path));
  }
  std::filesystem::path parent = path.parent_path();
  if (!parent.empty() && parent != path && parent != path.root_path()) VELON_TRY(createDirectories(parent, mode));
  if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return fail(pathError("mkdir", path));
  }
  return {};
}

Result<bool> pathExists(const std::filesystem::path& path) {
  if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  DWORD err = GetLastError();
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return false;
  SetLastError(err);
  return fail(pathError("stat", path));
}

}  // namespace velon
