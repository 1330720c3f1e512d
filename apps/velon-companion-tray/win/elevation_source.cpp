/*
 * Decides whether a program may be started elevated by reading the owner and access list of its
 * folder and of the file itself. checkElevationSource fetches each security descriptor and passes
 * it to otherWriter, which returns the first account outside a short list that owns the object or
 * may change it. That answer, or a failure to read the permissions, becomes an error for the user,
 * with the SID turned into a name where possible.
 */
#include "win/elevation_source.h"

#include <aclapi.h>
#include <sddl.h>

#include <array>
#include <filesystem>

#include "base/file.h"
#include "base/os_handles.h"
#include "state/access.h"

namespace velon::tray {

namespace {

// Rights that let an account put other code in the program's place.
constexpr ACCESS_MASK kChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD | DELETE |
                                      WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED;

constexpr std::array<std::string_view, 3> kTrusted = {
    "S-1-5-18",      // the local system
    "S-1-5-32-544",  // Administrators
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",  // TrustedInstaller
};
constexpr std::string_view kCreatorOwner = "S-1-3-0", kCreatorGroup = "S-1-3-1", kOwnerRights = "S-1-3-4";
constexpr std::string_view kEveryone = "S-1-1-0";

std::string sidText(PSID sid) {
  state::Sid copy;
  copy.bytes.assign(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
  return copy.text();
}

bool trusted(std::string_view sid) {
  for (std::string_view t : kTrusted) {
    if (sid == t) return true;
  }
  return false;
}

// "BUILTIN\Users" for a SID the system can name; else the SID text.
std::string accountName(const std::string& sidText) {
  PSID sid = nullptr;
  // otherWriter can also return plain wording such as "an unknown owner". That doesn't convert to
  // a SID, so it comes back unchanged and still fits the message.
  if (!ConvertStringSidToSidW(widen(sidText).c_str(), &sid)) return sidText;
  UniqueLocal owned(sid);
  wchar_t name[256], domain[256];
  DWORD nameSize = 256, domainSize = 256;
  SID_NAME_USE use{};
  if (!LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) return sidText;
  // Some accounts have no domain part; Everyone is then shown without a leading backslash.
  std::wstring full = domainSize > 0 ? std::wstring(domain) + L"\\" + name : std::wstring(name);
  return narrow(full);
}

}  // namespace

std::optional<std::string> otherWriter(PSECURITY_DESCRIPTOR descriptor) {
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) || owner == nullptr) return std::string("an unknown owner");
  std::string ownerText = sidText(owner);
  // An owner may always change the list.
  if (!trusted(ownerText)) return ownerText;

  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) return std::string("an unreadable list");
  // A missing list differs from an empty one: an empty list grants nothing, so the loop below
  // finds no entry and the result is nullopt.
  if (!present || dacl == nullptr) return std::string(kEveryone);  // no list lets everyone in
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!GetAce(dacl, i, &raw)) return std::string("an unreadable entry");
    auto* header = static_cast<ACE_HEADER*>(raw);
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;  // for objects created later, not this one
    // Deny entries are passed over and not set against the allow entries. An account that is both
    // denied and allowed is therefore still reported, which errs towards refusing.
    if (header->AceType == ACCESS_DENIED_ACE_TYPE || header->AceType == ACCESS_DENIED_CALLBACK_ACE_TYPE) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE) {
      // A kind of entry not read here may let anyone in: taken as the worst.
      return "an entry of type " + std::to_string(header->AceType);
    }
    // The callback form begins with the same header, mask and SID as the plain form, so one cast
    // serves both. Its condition is not evaluated: the entry counts as if it always applied.
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    if ((ace->Mask & kChangeRights) == 0) continue;
    std::string who = sidText(&ace->SidStart);
    // Placeholders that stand for no account on the object itself, and the owner's own rights.
    if (who == kCreatorOwner || who == kCreatorGroup || who == kOwnerRights) continue;
    if (!trusted(who)) return who;
  }
  return std::nullopt;
}

Status checkElevationSource(const std::string& file) {
  std::filesystem::path path = pathFromUtf8(file);
  // The folder matters as much as the file: whoever may add or delete entries there could swap the
  // file without having rights on it. It is checked first, so it is the one named when both can be
  // changed.
  for (const std::filesystem::path& item : {path.parent_path(), path}) {
    PSECURITY_DESCRIPTOR raw = nullptr;
    DWORD rc = GetNamedSecurityInfoW(item.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                     nullptr, nullptr, nullptr, nullptr, &raw);
    // Frees the descriptor at the end of each pass. The owner and list that otherWriter looks at
    // lie inside this block, so it must outlive that call; the answer is a string of its own.
    UniqueLocal descriptor(raw);
    std::string shown = pathToUtf8(item);
    if (rc != ERROR_SUCCESS) {
      return fail(Error::wrap(Error::fromWin32(rc, "read the permissions of " + shown),
                              "won't start " + pathToUtf8(path.filename()) + " with administrator rights"));
    }
    if (auto writer = otherWriter(raw)) {
      return fail("won't start " + pathToUtf8(path.filename()) + " with administrator rights: " + accountName(*writer) +
                  " can change " + shown + ", so another program could take its place. Install Velon Companion "
                  "with its setup program, which puts it under Program Files, and start the tray from there.");
    }
  }
  return {};
}

}  // namespace velon::tray
