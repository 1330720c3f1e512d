#include "service/state_folder_windows.h"

#include <windows.h>

#include <aclapi.h>

#include "base/file.h"
#include "base/os_handles.h"
#include "state/access.h"
#include "state/access_windows.h"

namespace velon::service {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// A folder or a link at the place itself, never what a link points to.
constexpr DWORD kOpenItself = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

std::string sidText(PSID sid) {
  state::Sid copy;
  copy.bytes.assign(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
  return copy.text();
}

// "20261214T041701" of an RFC 3339 time: digits and the T only, fit for a file name.
std::string compactTime(Time at) {
  std::string text = formatRfc3339(at).substr(0, 19);
  std::string out;
  for (char c : text) {
    if (c != '-' && c != ':') out += c;
  }
  return out;
}

}  // namespace

Result<std::optional<FolderSecurity>> readFolderSecurity(const std::string& dir) {
  std::wstring path = widen(dir);
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::nullopt;
    return fail(Error::fromWin32(err, "look at " + dir));
  }
  FolderSecurity found;
  found.folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  found.link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (!found.folder || found.link) return found;

  UniqueFileHandle handle(CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                      OPEN_EXISTING, kOpenItself, nullptr));
  if (!handle) {
    // A folder whose list keeps even the administrators from reading it was not made by an
    // installation; its owner does not matter.
    if (GetLastError() == ERROR_ACCESS_DENIED) return found;
    return fail(Error::lastSystemError("open " + dir));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle.get(), &info)) return fail(Error::lastSystemError("look at " + dir));
  // What was opened is what counts: a folder swapped for a link meanwhile shows here.
  found.folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  found.link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;

  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  DWORD rc = GetSecurityInfo(handle.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                             &owner, nullptr, &dacl, nullptr, &raw);
  UniqueLocal descriptor(raw);
  if (rc != ERROR_SUCCESS) return fail(Error::fromWin32(rc, "read the access list of " + dir));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(raw, &control, &revision)) {
    return fail(Error::lastSystemError("read the access list of " + dir));
  }
  found.protectedList = (control & SE_DACL_PROTECTED) != 0;
  if (owner != nullptr && IsValidSid(owner)) found.owner = sidText(owner);
  return found;
}

Result<std::string> moveAside(const std::string& dir, Time at) {
  std::string base = dir + ".untrusted-" + compactTime(at);
  for (int n = 1; n <= 100; ++n) {
    std::string aside = n == 1 ? base : base + "-" + std::to_string(n);
    // No MOVEFILE_REPLACE_EXISTING: a name that is taken is tried with the next number.
    if (MoveFileExW(widen(dir).c_str(), widen(aside).c_str(), 0)) return aside;
    DWORD err = GetLastError();
    if (err != ERROR_ALREADY_EXISTS && err != ERROR_FILE_EXISTS) return fail(Error::fromWin32(err, "rename " + dir));
  }
  return fail(Error::fromWin32(ERROR_ALREADY_EXISTS, "rename " + dir));
}

Status createSecuredDirectory(const std::string& dir, const std::string& sddl) {
  std::filesystem::path path = pathFromUtf8(dir);
  if (path.has_relative_path() && path.parent_path() != path) {
    VELON_TRY(createDirectories(path.parent_path(), 0755));
  }
  state::OwnedDescriptor descriptor = VELON_TRY_WRAP(state::descriptorFromSddl("O:BA" + sddl),
                                                     "build state directory permissions");
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.memory.get(), FALSE};
  // Not there before: a folder someone made meanwhile fails here rather than being taken over.
  if (!CreateDirectoryW(path.c_str(), &attributes)) return fail(Error::lastSystemError("mkdir " + dir));
  return {};
}

}  // namespace velon::service
