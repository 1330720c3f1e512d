// Behaviour that only exists on Windows: directory roots from the environment, the physical
// DNS host name, and the real access lists of the state directory and the control-token file
// (Wine implements the security calls used here).

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <memory>

#include "base/file.h"
#include "state/access_windows.h"
#include "state/settings.h"
#include "state/store.h"
#include "support.h"

namespace velon::state {
namespace {

using testing::ScopedEnv;
using testing::ScopedSystemDirectory;
using testing::TempDir;
using testing::writeText;

using LocalDescriptor = std::unique_ptr<void, LocalFreeDeleter>;

// FA and FR in an SDDL text stand for these two masks, so an entry written with FR reads back as
// kFileRead.
constexpr DWORD kFileAll = FILE_ALL_ACCESS;
constexpr DWORD kFileRead = FILE_GENERIC_READ;

// Replaces the access list of path with the one of an SDDL text; returns the Win32 result.
DWORD applySddl(const std::filesystem::path& path, const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &raw, nullptr)) {
    return GetLastError();
  }
  // Owns the memory that dacl will point into, so it must live until the list has been set.
  LocalDescriptor descriptor(raw);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(raw, &present, &dacl, &defaulted)) return GetLastError();
  // The call takes a non-const string, hence a copy of its own.
  std::wstring native = path.wstring();
  // Only the bare list is passed on, not the control bits of the descriptor, so a P in the SDDL
  // text has no effect here by itself. The PROTECTED flag is what keeps the parent's inheritable
  // entries out of the result.
  return SetNamedSecurityInfoW(native.data(), SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                               nullptr, nullptr, dacl, nullptr);
}

// One access list entry in comparable form. Inheritance flags are left out, so an inherited entry
// equals an explicit one with the same type, mask and SID.
struct Entry {
  BYTE type;
  DWORD mask;
  std::string sid;
  bool operator==(const Entry&) const = default;
};

// Lets GoogleTest print entries readably when two lists differ; the mask is in hexadecimal, and
// the stream goes back to decimal for what follows.
std::ostream& operator<<(std::ostream& out, const Entry& e) {
  return out << "(" << int(e.type) << ", 0x" << std::hex << e.mask << std::dec << ", " << e.sid << ")";
}

struct AccessList {
  bool isProtected = false;
  std::vector<Entry> entries;
};

// Copies the bytes into a Sid of its own, so the text does not depend on the list's memory. The
// SID must be valid, since its length is read from the SID itself.
std::string sidText(PSID sid) {
  Sid copy;
  copy.bytes.assign(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
  return copy.text();
}

// Reads the list back from the file system for comparison with what was set. A failed read is
// recorded as a test failure and gives an empty, unprotected list.
AccessList readAccessList(const std::filesystem::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  DWORD rc = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                   nullptr, &dacl, nullptr, &raw);
  // dacl points into this block, so the block is held until the entries have been copied out.
  LocalDescriptor descriptor(raw);
  AccessList list;
  EXPECT_EQ(rc, DWORD{ERROR_SUCCESS});
  // A missing list also ends here, without a test failure of its own; the caller sees no entries.
  if (rc != ERROR_SUCCESS || dacl == nullptr) return list;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(raw, &control, &revision);
  // Protection is a bit of the descriptor, not of the list, so it has to be read from raw.
  list.isProtected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) break;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);  // same layout for deny entries
    // SidStart is only the first part of a SID of variable length that continues behind the
    // structure, so its address serves as the SID.
    list.entries.push_back({allowed->Header.AceType, allowed->Mask, sidText(&allowed->SidStart)});
  }
  return list;
}

// Turns SIDs into text so that a failed comparison shows which accounts differ; order and
// duplicates are kept.
std::vector<std::string> texts(const std::vector<Sid>& sids) {
  std::vector<std::string> out;
  for (const Sid& s : sids) out.push_back(s.text());
  return out;
}

// In SDDL these are BU (kUsers), SY (kSystem) and BA (kAdministrators). kSomeone has no short form
// and is spelled out in the SDDL texts below.
const std::string kUsers = "S-1-5-32-545";
const std::string kSomeone = "S-1-5-21-1-2-3-1001";
const std::string kSystem = "S-1-5-18";
const std::string kAdministrators = "S-1-5-32-544";

TEST(WindowsDirectories, SystemDirectoryFromProgramData) {
  struct Case {
    std::optional<std::string> programData;
    std::string expected;
  };
  // A trailing backslash must not be doubled, and an empty variable falls back to the same root as
  // an unset one.
  const Case cases[] = {
      {"D:\\Data", "D:\\Data\\Velon Companion"},
      {"D:\\Data\\", "D:\\Data\\Velon Companion"},
      {"", "C:\\ProgramData\\Velon Companion"},
      {std::nullopt, "C:\\ProgramData\\Velon Companion"},
  };
  for (const Case& c : cases) {
    // Lives for one round, so the variable is restored before the next case sets it.
    ScopedEnv env("ProgramData", c.programData);
    EXPECT_EQ(SystemDirectory(), c.expected) << c.programData.value_or("(unset)");
  }
}

TEST(WindowsDirectories, UserDirectoryFromAppData) {
  {
    ScopedEnv env("AppData", "C:\\Users\\u\\AppData\\Roaming");
    EXPECT_EQ(UserDirectory().value(), "C:\\Users\\u\\AppData\\Roaming\\Velon Companion");
  }
  // Empty and unset must give the same error; unlike the system directory, this one has no
  // fallback.
  for (std::optional<std::string> value : {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv env("AppData", value);
    auto dir = UserDirectory();
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().text(), "resolve config directory: %AppData% is not defined");
  }
}

TEST(WindowsDirectories, DefaultDirectoryWithARealProgramData) {
  TempDir root;
  ScopedEnv programData("ProgramData", root.text("programdata"));
  ScopedEnv appData("AppData", root.text("appdata"));
  // Removed so that a value from the environment of whoever runs the tests cannot affect the
  // result.
  ScopedEnv configDir("VELON_COMPANION_CONFIG_DIR", std::nullopt);
  // The system directory does not exist although ProgramData is set.
  EXPECT_EQ(DefaultDirectory().value(), root.text("appdata\\Velon Companion"));
  // The variables stay the same; creating this directory alone moves the default from the user's
  // directory to the system one.
  std::filesystem::create_directories(root.path() / "programdata" / "Velon Companion");
  EXPECT_EQ(DefaultDirectory().value(), root.text("programdata\\Velon Companion"));
}

TEST(WindowsDirectories, HostNameIsThePhysicalDnsName) {
  std::string name = hostName();
  EXPECT_FALSE(name.empty());
  TempDir root;
  // Keeps the machine's real system directory out of the test while the store opens.
  ScopedSystemDirectory system(root.text("system"));
  auto store = Store::Open(root.text("state"), "");
  ASSERT_TRUE(store) << store.error().text();
  // A store opened in a new directory must report the same name that hostName() gives.
  EXPECT_EQ((*store)->Snapshot().bridgeName, name);
}

TEST(WindowsEnvironment, EmptyVariableCountsAsDefined) {
  TempDir dir;
  // A value, even an empty one, sets the variable; only nullopt would remove it.
  ScopedEnv features("VELON_COMPANION_FEATURES", "");
  EXPECT_EQ(LoadSettings(dir.text()).value(), (Settings{false, {false, false, false, false}, false}));
}

// Entries of an access list as (type, mask, SID text).
std::vector<Entry> entriesOf(const ACL* dacl) {
  std::vector<Entry> entries;
  // A null list gives no entries, so callers need no check of their own.
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    // GetAce asks for a non-const list, though the entries are only read here.
    if (!GetAce(const_cast<ACL*>(dacl), i, &ace)) break;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);  // same layout for deny entries
    entries.push_back({allowed->Header.AceType, allowed->Mask, sidText(&allowed->SidStart)});
  }
  return entries;
}

TEST(AllowedUsers, WalksTheAllowEntriesInOrder) {
  struct Case {
    std::string_view sddl;
    std::vector<std::string> users;
  };
  // In the first case SY and BA are passed over, BU is taken, the denial for WD is ignored, then
  // the spelled-out account and BU again are taken. The result is kUsers, kSomeone, kUsers:
  // duplicates stay. The last case shows that inherited entries (ID) count too, with AU giving
  // S-1-5-11.
  const Case cases[] = {
      {"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)(D;;FA;;;WD)(A;;FR;;;S-1-5-21-1-2-3-1001)"
       "(A;;FR;;;BU)",
       {kUsers, kSomeone, kUsers}},
      // Only the system and the administrators are let in; everything else is denied.
      {"D:P(A;;FA;;;SY)(D;;FA;;;WD)(A;;FA;;;BA)(D;;FR;;;BU)", {}},
      {"D:", {}},
      {"D:AI(A;ID;FA;;;SY)(A;OICIID;0x1200a9;;;AU)", {"S-1-5-11"}},
  };
  for (const Case& c : cases) {
    // Holds the memory behind descriptor->dacl, so it must outlive the allowedUsers call.
    auto descriptor = descriptorFromSddl(c.sddl);
    ASSERT_TRUE(descriptor) << c.sddl << ": " << descriptor.error().text();
    auto users = allowedUsers(descriptor->dacl);
    ASSERT_TRUE(users) << c.sddl << ": " << users.error().text();
    EXPECT_EQ(texts(*users), c.users) << c.sddl;
  }
}

TEST(AllowedUsers, DescriptorWithoutAccessListIsObjectNotFound) {
  // What GetNamedSecurityInfoW hands back for a descriptor that has no access list.
  auto users = allowedUsers(nullptr);
  ASSERT_FALSE(users);
  // No list at all is an error, whereas the empty list of "D:" above is a success with no users.
  EXPECT_TRUE(hasWin32Code(users.error(), ERROR_OBJECT_NOT_FOUND)) << users.error().text();
}

TEST(ControlTokenDescriptor, ProtectedListForSystemAdministratorsAndUsers) {
  // Listing the account before BU makes the order visible: the token's list must name them in this
  // same order.
  auto someone = descriptorFromSddl("D:(A;;FR;;;S-1-5-21-1-2-3-1001)(A;;FR;;;BU)");
  ASSERT_TRUE(someone);
  std::vector<Sid> users = allowedUsers(someone->dacl).value();
  auto descriptor = descriptorFromSddl(controlTokenSddl(users));
  ASSERT_TRUE(descriptor) << descriptor.error().text();
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  // The control bits belong to the descriptor, so they are read from its memory and not from dacl.
  ASSERT_TRUE(GetSecurityDescriptorControl(descriptor->memory.get(), &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  // The two users get read access only, behind full access for the system and the administrators,
  // who were not in the source list at all.
  EXPECT_EQ(entriesOf(descriptor->dacl),
            (std::vector<Entry>{{ACCESS_ALLOWED_ACE_TYPE, kFileAll, kSystem},
                                {ACCESS_ALLOWED_ACE_TYPE, kFileAll, kAdministrators},
                                {ACCESS_ALLOWED_ACE_TYPE, kFileRead, kSomeone},
                                {ACCESS_ALLOWED_ACE_TYPE, kFileRead, kUsers}}));
  // A malformed SID must give an error instead of a descriptor.
  EXPECT_FALSE(descriptorFromSddl("D:P(A;;FR;;;not-a-sid)"));
}

// Gives each test an empty "shared" directory below a root of its own, and a probe for tests that
// depend on stored access lists.
class WindowsAccessTest : public ::testing::Test {
 protected:
  TempDir root;
  // Initialised from root, so root has to stay declared before it.
  std::filesystem::path dir = root.path() / "shared";
  void SetUp() override { std::filesystem::create_directory(dir); }

  // Whether the file system keeps an access list set on a file. Wine accepts the call but
  // keeps synthesizing the list from the Unix permission bits.
  bool accessListsPersist() {
    std::filesystem::path probe = root.path() / "probe";
    std::filesystem::create_directory(probe);
    // Sets a protected list on a separate directory and reads it back, which leaves the directory
    // under test alone. Success of the call is not enough: the protected bit must still be there
    // afterwards.
    if (applySddl(probe, L"D:P(A;;FA;;;SY)") != ERROR_SUCCESS) return false;
    return readAccessList(probe).isProtected;
  }
};

TEST_F(WindowsAccessTest, DirectoryUsersReadsTheRealList) {
  // Whatever the list of a fresh directory holds, the system and the administrators are
  // never among the users.
  auto users = DirectoryUsers(pathToUtf8(dir));
  ASSERT_TRUE(users) << users.error().text();
  for (const Sid& user : *users) {
    EXPECT_NE(user.text(), kSystem);
    EXPECT_NE(user.text(), kAdministrators);
  }
  std::vector<std::string> expected;
  // Builds the expectation from the raw entries with the same rule: allow entries only, without
  // the system and the administrators. The machine's own defaults therefore need not be known, and
  // the order is compared as well.
  for (const Entry& e : readAccessList(dir).entries) {
    if (e.type == ACCESS_ALLOWED_ACE_TYPE && e.sid != kSystem && e.sid != kAdministrators) {
      expected.push_back(e.sid);
    }
  }
  EXPECT_EQ(texts(*users), expected);
}

TEST_F(WindowsAccessTest, DirectoryUsersOfAMissingDirectoryFails) {
  auto users = DirectoryUsers(pathToUtf8(dir / "missing"));
  ASSERT_FALSE(users);
  EXPECT_TRUE(isNotExist(users.error())) << users.error().text();
  auto shared = shareWithServiceGroup(pathToUtf8(dir / "missing" / "control-token"));
  ASSERT_FALSE(shared);
  // The users are read from the directory that holds the token, so with that directory missing the
  // error names the directory and not the file.
  EXPECT_TRUE(shared.error().text().starts_with("read who can use " + pathToUtf8(dir / "missing") + ": "))
      << shared.error().text();
}

TEST_F(WindowsAccessTest, ShareWithServiceGroupOfAMissingFileFails) {
  auto shared = shareWithServiceGroup(pathToUtf8(dir / "control-token"));
  ASSERT_FALSE(shared);
  // Here the directory exists and its users can be read, so the failure comes from the later step
  // on the file itself and has another prefix.
  EXPECT_TRUE(shared.error().text().starts_with("secure control token: ")) << shared.error().text();
}

TEST_F(WindowsAccessTest, ShareWithServiceGroupAppliesTheList) {
  writeText(dir / "control-token", "t\n");
  // Runs before the probe, so the call must succeed even where access lists are not kept.
  ASSERT_TRUE(shareWithServiceGroup(pathToUtf8(dir / "control-token")));
  if (!accessListsPersist()) GTEST_SKIP() << "this file system does not keep access lists set on files (Wine)";
  // Put on the directory, not on the token: the next call has to derive the token's list from it.
  // The denial in the middle must leave no trace in the result.
  ASSERT_EQ(applySddl(dir, L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)(D;;FA;;;WD)"
                           L"(A;;FR;;;S-1-5-21-1-2-3-1001)"),
            DWORD{ERROR_SUCCESS});
  ASSERT_TRUE(shareWithServiceGroup(pathToUtf8(dir / "control-token")));
  AccessList list = readAccessList(dir / "control-token");
  EXPECT_TRUE(list.isProtected);
  // BU had the mask 0x1200a9 on the directory but gets kFileRead on the token; the denial for WD
  // is gone, and the two users keep their order.
  EXPECT_EQ(list.entries, (std::vector<Entry>{{ACCESS_ALLOWED_ACE_TYPE, kFileAll, kSystem},
                                              {ACCESS_ALLOWED_ACE_TYPE, kFileAll, kAdministrators},
                                              {ACCESS_ALLOWED_ACE_TYPE, kFileRead, kUsers},
                                              {ACCESS_ALLOWED_ACE_TYPE, kFileRead, kSomeone}}));
}

TEST_F(WindowsAccessTest, SharedStoreGetsTheAccessListAndOthersDoNot) {
  // Moves SystemDirectory() below root, so the shared store of this test is not the machine's.
  ScopedEnv programData("ProgramData", root.text("programdata"));
  std::filesystem::path system = root.path() / "programdata" / "Velon Companion";
  auto store = Store::Open(SystemDirectory(), "");
  ASSERT_TRUE(store) << store.error().text();
  // The same directory spelled with another letter case is not the shared store.
  auto other = Store::Open(pathToUtf8(root.path() / "programdata" / "VELON COMPANION"), "");
  ASSERT_TRUE(other) << other.error().text();
  if (!accessListsPersist()) GTEST_SKIP() << "this file system does not keep access lists set on files (Wine)";

  // The first opening has created the directory, so its list can now be set to known entries.
  ASSERT_EQ(applySddl(system, L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)"), DWORD{ERROR_SUCCESS});
  // Opening again must bring the token in line with the directory's new list, although the token
  // may already exist.
  store = Store::Open(SystemDirectory(), "");
  ASSERT_TRUE(store) << store.error().text();
  AccessList token = readAccessList(system / "control-token");
  EXPECT_TRUE(token.isProtected);
  EXPECT_EQ(token.entries, (std::vector<Entry>{{ACCESS_ALLOWED_ACE_TYPE, kFileAll, kSystem},
                                               {ACCESS_ALLOWED_ACE_TYPE, kFileAll, kAdministrators},
                                               {ACCESS_ALLOWED_ACE_TYPE, kFileRead, kUsers}}));

  // Without this the token would keep the protected list from the opening above, and the last
  // check could not tell whether the other spelling had applied one.
  std::filesystem::remove(system / "control-token");
  other = Store::Open(pathToUtf8(root.path() / "programdata" / "VELON COMPANION"), "");
  ASSERT_TRUE(other) << other.error().text();
  // Read through the usual spelling, as both names lead to the same directory on a file system
  // that ignores letter case. A missing token would fail inside readAccessList.
  EXPECT_FALSE(readAccessList(system / "control-token").isProtected);
}

}  // namespace
}  // namespace velon::state
