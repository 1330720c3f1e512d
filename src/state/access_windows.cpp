#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <memory>

#include "base/file.h"
#include "state/access.h"
#include "state/paths.h"

namespace velon::state {

namespace {

struct LocalFreeDeleter {
  void operator()(void* p) const { LocalFree(p); }
};
// Security descriptors handed out by the security API are LocalAlloc'd.
using LocalDescriptor = std::unique_ptr<void, LocalFreeDeleter>;

std::wstring widePath(const std::string& path) { return toPath(path).wstring(); }

Result<Sid> copySid(PSID sid) {
  DWORD length = GetLengthSid(sid);
  Sid copy;
  copy.bytes.resize(length);
  if (!CopySid(length, copy.bytes.data(), sid)) return fail(Error::lastSystemError("copy SID"));
  return copy;
}

}  // namespace

Result<std::vector<Sid>> DirectoryUsers(const std::string& dir) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  DWORD rc = GetNamedSecurityInfoW(widePath(dir).c_str(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                                   &raw);
  LocalDescriptor descriptor(raw);
  if (rc != ERROR_SUCCESS) return fail(Error::fromWin32(rc));
  if (dacl == nullptr) return fail(Error::fromWin32(ERROR_OBJECT_NOT_FOUND));

  std::vector<Sid> users;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return fail(Error::lastSystemError("read access entry"));
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    if (!IsValidSid(sid)) return fail(Error::fromWin32(ERROR_INVALID_SID, "read access entry"));
    if (IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) {
      continue;
    }
    users.push_back(VELON_TRY(copySid(sid)));
  }
  return users;
}

Status shareWithServiceGroup(const std::string& tokenPath) {
  std::string dir = pathText(toPath(tokenPath).parent_path());
  if (dir.empty()) dir = ".";
  auto users = DirectoryUsers(dir);
  if (!users) return wrap(users.error(), "read who can use " + dir);

  std::wstring sddl = widen(controlTokenSddl(*users));
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &raw,
                                                            nullptr)) {
    return wrap(Error::lastSystemError(), "build control token permissions");
  }
  LocalDescriptor descriptor(raw);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(raw, &present, &dacl, &defaulted)) {
    return wrap(Error::lastSystemError(), "build control token permissions");
  }

  std::wstring path = widePath(tokenPath);
  DWORD rc = SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                   nullptr, nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) return wrap(Error::fromWin32(rc), "secure control token");
  return {};
}

}  // namespace velon::state
