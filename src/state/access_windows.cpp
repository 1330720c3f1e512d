/*
 * Works out which accounts a state directory lets in and gives them read access to its control
 * token. The directory's access list is reduced to SIDs, these become SDDL text, and the
 * descriptor parsed from that text supplies the list set on the token file. Both access lists are
 * pointers into descriptors freed by LocalFree, so a descriptor has to outlive the use of its
 * list.
 */
#include "state/access_windows.h"

#include <aclapi.h>
#include <sddl.h>

#include "base/file.h"
#include "state/paths.h"

namespace velon::state {

namespace {

std::wstring widePath(const std::string& path) { return toPath(path).wstring(); }

Result<Sid> copySid(PSID sid) {
  DWORD length = GetLengthSid(sid);
  Sid copy;
  copy.bytes.resize(length);
  if (!CopySid(length, copy.bytes.data(), sid)) return fail(Error::lastSystemError("copy SID"));
  return copy;
}

}  // namespace

Result<OwnedDescriptor> descriptorFromSddl(std::string_view sddl) {
  std::wstring text = widen(sddl);
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &raw,
                                                            nullptr)) {
    return fail(Error::lastSystemError());
  }
  // Ownership is taken before the list is queried, so a failure below still frees the descriptor.
  OwnedDescriptor descriptor;
  descriptor.memory.reset(raw);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  if (!GetSecurityDescriptorDacl(raw, &present, &descriptor.dacl, &defaulted)) {
    return fail(Error::lastSystemError());
  }
  if (!present) descriptor.dacl = nullptr;
  return descriptor;
}

Result<std::vector<Sid>> allowedUsers(const ACL* dacl) {
  if (dacl == nullptr) return fail(Error::fromWin32(ERROR_OBJECT_NOT_FOUND));
  std::vector<Sid> users;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(const_cast<ACL*>(dacl), i, &ace)) {
      return fail(Error::lastSystemError("read access entry"));
    }
    // Deny entries are passed over, and the access mask is not looked at: an allow entry for any
    // right makes the account a user.
    if (static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    if (!IsValidSid(sid)) return fail(Error::fromWin32(ERROR_INVALID_SID, "read access entry"));
    if (IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) {
      continue;
    }
    users.push_back(VELON_TRY(copySid(sid)));
  }
  return users;
}

Result<std::vector<Sid>> DirectoryUsers(const std::string& dir) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  DWORD rc = GetNamedSecurityInfoW(widePath(dir).c_str(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                                   &raw);
  // Owned before rc is checked. The list points into this block, which must live until
  // allowedUsers has copied the SIDs.
  std::unique_ptr<void, LocalFreeDeleter> descriptor(raw);
  if (rc != ERROR_SUCCESS) return fail(Error::fromWin32(rc));
  return allowedUsers(dacl);
}

Status shareWithServiceGroup(const std::string& tokenPath) {
  std::filesystem::path parent = toPath(tokenPath).parent_path();
  // A bare file name such as control-token has an empty parent; the directory meant is then the
  // current one.
  if (parent.empty()) parent = L".";
  std::string dir = pathText(parent);
  auto users = DirectoryUsers(dir);
  if (!users) return wrap(users.error(), std::string("read who can use ").append(dir));

  OwnedDescriptor descriptor =
      VELON_TRY_WRAP(descriptorFromSddl(controlTokenSddl(*users)), "build control token permissions");
  std::wstring path = widePath(tokenPath);
  // The protected flag keeps inheritable entries of the directory from being added to the file's
  // list.
  DWORD rc = SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                   nullptr, nullptr, descriptor.dacl, nullptr);
  if (rc != ERROR_SUCCESS) return wrap(Error::fromWin32(rc), "secure control token");
  return {};
}

}  // namespace velon::state
