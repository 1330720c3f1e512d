// Installation under Wine, for real through the service manager, the registry and the file
// access lists. Local groups go through FakeAccounts: Wine has neither local groups nor
// "net localgroup". The service installed is velon-service-fixture, which runs the real
// service host with a run function that waits to be stopped.

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "base/file.h"
#include "base/os_handles.h"
#include "fake_platform.h"
#include "service/access_list.h"
#include "service/apps_list_windows.h"
#include "service/command_line.h"
#include "service/names.h"
#include "service/scm_windows.h"
#include "service/state_folder_windows.h"
#include "state/access.h"
#include "state/access_windows.h"
#include "state/support.h"

namespace velon::service {
namespace {

using namespace std::chrono_literals;
using state::testing::readText;
using state::testing::ScopedEnv;
using state::testing::TempDir;
using state::testing::writeText;
using testing::Calls;
using testing::FakeAccounts;

const std::string kGroupName = "Velon Companion Users";
// The argument list expected for the net call that creates the group. Tests compare it whole, so
// order and wording count. The group name with its spaces is a single element without quotes.
const std::vector<std::string> kCreateGroup = {"localgroup", kGroupName, "/add",
                                               "/comment:Can pair phones with Velon Companion"};

using Machine = testing::WindowsMachine;

// One entry of an access list in a form that can be compared and printed. Two entries are equal
// when all four members are. The type and flags are ints because the bytes of an ACE header would
// be streamed as characters in a failure message.
struct Ace {
  int type;
  int flags;
  DWORD mask;
  std::string sid;
  bool operator==(const Ace&) const = default;
};
// GoogleTest prints entries through this when a comparison fails. std::hex stays set on a stream,
// so std::dec has to follow the mask, or the flags of the next entry would come out in
// hexadecimal.
std::ostream& operator<<(std::ostream& out, const Ace& a) {
  return out << "(" << a.type << " flags " << a.flags << " mask 0x" << std::hex << a.mask << std::dec << " " << a.sid << ")";
}

struct AccessList {
  bool isProtected = false;
  std::vector<Ace> entries;
};

// Asks Windows for the list directly instead of going through the service code, so a test can
// check that code against it. A failed read is recorded as a test failure and gives an empty,
// unprotected list. A folder with no DACL gives the same empty list without a failure of its own.
AccessList readAccessList(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  DWORD rc = GetNamedSecurityInfoW(widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                   &dacl, nullptr, &raw);
  // dacl points into this descriptor and has no memory of its own, so the owner has to live until
  // the loop below has copied out every entry.
  std::unique_ptr<void, state::LocalFreeDeleter> owned(raw);
  AccessList list;
  EXPECT_EQ(rc, DWORD{ERROR_SUCCESS});
  if (rc != ERROR_SUCCESS || dacl == nullptr) return list;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(raw, &control, &revision);
  list.isProtected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) break;
    // Allow and deny entries share one layout (header, mask, then the SID), so this cast reads
    // both kinds; the type is kept so callers can tell them apart. SidStart is just the first word
    // of a SID that runs on behind the struct.
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    wchar_t* text = nullptr;
    ConvertSidToStringSidW(&allowed->SidStart, &text);
    list.entries.push_back({allowed->Header.AceType, allowed->Header.AceFlags, allowed->Mask, narrow(text)});
    LocalFree(text);
  }
  return list;
}

// Replaces the list at path with the one the SDDL text describes. The PROTECTED flag cuts off what
// the parent would pass down, so afterwards the path has just the entries given. An ASSERT here
// leaves this helper alone, not the calling test, which goes on with a recorded failure.
void applySddl(const std::string& path, const std::string& sddl) {
  auto descriptor = state::descriptorFromSddl(sddl);
  ASSERT_TRUE(descriptor) << descriptor.error().text();
  std::wstring wide = widen(path);
  ASSERT_EQ(SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  descriptor->dacl, nullptr),
            DWORD{ERROR_SUCCESS});
}

// With both flags an entry is passed on to files and to subfolders made inside the directory.
constexpr int kInherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

// The list a secured state directory should have, in order: the local system, the administrators,
// then the users. The first two are inherited by what is created inside. User entries have flags
// 0, so they apply to the directory itself and are not handed down. The vectors are compared
// element by element, so the order of users matters.
std::vector<Ace> expectedEntries(const std::vector<std::string>& users) {
  std::vector<Ace> entries = {{ACCESS_ALLOWED_ACE_TYPE, kInherit, FILE_ALL_ACCESS, "S-1-5-18"},
                              {ACCESS_ALLOWED_ACE_TYPE, kInherit, FILE_ALL_ACCESS, "S-1-5-32-544"}};
  for (const std::string& sid : users) entries.push_back({ACCESS_ALLOWED_ACE_TYPE, 0, 0x1200a9, sid});
  return entries;
}

// The accounts a directory's list lets in, read independently of the code under test.
std::vector<std::string> usersOf(const std::string& path) {
  std::vector<std::string> users;
  for (const Ace& e : readAccessList(path).entries) {
    // With the list that the first Prepare test applies, the system entry is dropped by its SID
    // and the ...-666 entry by its deny type, which leaves ...-500 alone.
    if (e.type == ACCESS_ALLOWED_ACE_TYPE && e.sid != "S-1-5-18" && e.sid != "S-1-5-32-544") users.push_back(e.sid);
  }
  return users;
}

// Wine accepts access lists on files but keeps synthesizing them from the Unix permission
// bits; where that is so, the list is checked as it was handed to the system.
bool keepsAccessLists() {
  // The probe runs once per test process and its answer is kept. It sets a protected list on a new
  // folder and reads the flag back. A folder without a list of its own would report an inherited
  // one, so a set flag shows that the list was really stored.
  static const bool kept = [] {
    TempDir root;
    std::string probe = root.text("probe");
    std::filesystem::create_directories(pathFromUtf8(probe));
    applySddl(probe, "D:P(A;;FA;;;SY)");
    bool kept = readAccessList(probe).isProtected;
    if (!kept) std::cout << "note: this file system keeps no access lists; checked the lists given to the system\n";
    return kept;
  }();
  return kept;
}

// The state directory got exactly the protected list for these users.
void expectSecuredFor(const Machine& m, const std::vector<std::string>& users) {
  // back() on an empty vector is undefined, so the check below may run only when some list has
  // been applied.
  ASSERT_FALSE(m.accessLists.empty());
  // Sorting and removing duplicates lets callers append expected users in whatever order suits
  // them and name one twice, for example when an earlier list already held the installing user.
  EXPECT_EQ(m.accessLists.back(), stateDirectorySddl(sortedUnique(users)));
  if (keepsAccessLists()) {
    AccessList list = readAccessList(m.stateDir);
    EXPECT_TRUE(list.isProtected);
    EXPECT_EQ(list.entries, expectedEntries(sortedUnique(users)));
  }
}

// The rights have to be checked before the first step that leaves a trace. The test therefore
// looks for the program folder, the state directory and a net call, and expects none of them.
TEST(WindowsInstall, NothingChangesWithoutAdministratorRights) {
  Machine m;
  m.elevated = false;
  auto prepared = m.manager().Prepare(m.stateDir, "");
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().text(), "changing the service needs administrator rights; run it from an Administrator terminal");
  EXPECT_FALSE(std::filesystem::exists(m.root.path() / "Program Files"));
  EXPECT_FALSE(std::filesystem::exists(pathFromUtf8(m.stateDir)));
  EXPECT_TRUE(m.accounts.netCalls.empty());
}

TEST(WindowsInstall, WithoutProgramFilesThereIsNoPlaceToInstallOrPurge) {
  Machine m;
  ScopedEnv unset("ProgramFiles", std::nullopt);
  std::filesystem::create_directories(pathFromUtf8(m.stateDir));
  // A relative "Velon Companion" folder would be made (and purged) wherever the command runs.
  const std::string error = "find the program folder: %ProgramFiles% is not defined";
  auto prepared = m.manager().Prepare(m.stateDir, "");
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().text(), error);
  auto purged = m.manager().Purge(m.stateDir, "");
  ASSERT_FALSE(purged);
  EXPECT_EQ(purged.error().text(), error);
  // Relative on purpose: with an empty %ProgramFiles% the name would resolve against the current
  // directory, so that is where a wrongly made folder would show up.
  EXPECT_FALSE(std::filesystem::exists("Velon Companion"));
}

TEST(WindowsInstall, PrepareMakesTheGroupCopiesTheProgramAndSecuresTheDirectory) {
  Machine m;
  // A directory from an earlier install, readable by someone added then (and a deny entry,
  // which lets nobody in).
  std::filesystem::create_directories(pathFromUtf8(m.stateDir));
  applySddl(m.stateDir, "D:P(A;OICI;FA;;;SY)(D;;FA;;;S-1-5-21-1-2-3-666)(A;;0x1200a9;;;S-1-5-21-1-2-3-500)");
  // Read back instead of spelled out, because a file system that keeps no access lists may not
  // show the ...-500 entry just applied. The expectation then follows what Prepare can find there.
  // Added to it are HOST\alice (...-1001) and the group itself (...-1010).
  std::vector<std::string> users = usersOf(m.stateDir);
  users.insert(users.end(), {"S-1-5-21-7-7-7-1001", "S-1-5-21-7-7-7-1010"});

  ASSERT_OK(m.manager().Prepare(m.stateDir, ""));
  EXPECT_EQ(m.accounts.netCalls, (Calls{kCreateGroup, {"localgroup", kGroupName, "HOST\\alice", "/add"}}));
  EXPECT_EQ(readText(m.installedProgram()), readText(m.program));
  expectSecuredFor(m, users);

  // Again: nothing is added twice, nobody is lost.
  m.accounts.netCalls.clear();
  ASSERT_OK(m.manager().Prepare(m.stateDir, ""));
  // The group exists by now, so the create call is gone. The call that adds the member is made
  // again: Prepare does not look up membership first, and repeating it must do no harm.
  EXPECT_EQ(m.accounts.netCalls, (Calls{{"localgroup", kGroupName, "HOST\\alice", "/add"}}));
  expectSecuredFor(m, users);
}

TEST(WindowsInstall, WhoTheInstallingUserIs) {
  struct Case {
    const char* name;
    std::string user;                     // --user
    std::optional<std::string> sudoUser;  // SUDO_USER
    std::string current;                  // the account running the command
    std::optional<std::string> added;     // the name added to the group, if any
  };
  // The order of choice is --user, then SUDO_USER, then the account running the command. A --user
  // that names no account adds nobody and does not fall back: in the "nobody" row alice runs the
  // command, yet she is not added. An empty SUDO_USER and "root" are passed over as if unset.
  const Case cases[] = {
      {"the account running the command", "", std::nullopt, "HOST\\alice", "HOST\\alice"},
      {"SUDO_USER root counts as none", "", "root", "HOST\\alice", "HOST\\alice"},
      {"empty SUDO_USER counts as none", "", "", "HOST\\alice", "HOST\\alice"},
      {"SUDO_USER", "", "bob", "HOST\\alice", "bob"},
      {"--user wins", "carol", "bob", "HOST\\alice", "carol"},
      {"--user naming nobody", "nobody", std::nullopt, "HOST\\alice", std::nullopt},
      {"the local system account is no user", "", std::nullopt, "NT AUTHORITY\\SYSTEM", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    ScopedEnv sudo("SUDO_USER", c.sudoUser);
    m.accounts.current = c.current;
    m.accounts.accounts["bob"] = Account{"S-1-5-21-7-7-7-1002", false};
    m.accounts.accounts["carol"] = Account{"S-1-5-21-7-7-7-1003", false};
    m.accounts.accounts["NT AUTHORITY\\SYSTEM"] = Account{"S-1-5-18", true};
    std::filesystem::create_directories(pathFromUtf8(m.stateDir));
    std::vector<std::string> users = usersOf(m.stateDir);
    users.push_back("S-1-5-21-7-7-7-1010");
    ASSERT_OK(m.manager().Prepare(m.stateDir, c.user));
    // Each row creates the group, even when nobody is to be added to it. The second call and the
    // user's own entry in the access list go together: a row without an added name expects
    // neither.
    Calls calls = {kCreateGroup};
    if (c.added) {
      calls.push_back({"localgroup", kGroupName, *c.added, "/add"});
      users.push_back(m.accounts.accounts[*c.added].sid);
    }
    EXPECT_EQ(m.accounts.netCalls, calls);
    expectSecuredFor(m, users);
  }
}

TEST(WindowsInstall, GroupFailuresStopBeforeTheDirectory) {
  struct Case {
    const char* name;
    std::optional<Error> cannotStart;
    platform::ProcessResult result;
    bool creates;
    std::string error;
  };
  // The message names the step, then the cause, then whatever net printed. In the first row net
  // printed nothing, so the text ends in a colon and a space. In the second the line breaks of
  // net's output are kept as they came.
  const Case cases[] = {
      {"net does not start", Error::fromWin32(2, "start net"), {}, false,
       "create the Velon Companion Users group: start net: " + Error::fromWin32(2).text() + ": "},
      {"net fails", std::nullopt, {2, false, "System error 5 has occurred.\r\n\r\nAccess is denied.\r\n"}, false,
       "create the Velon Companion Users group: exit status 2: System error 5 has occurred.\r\n\r\nAccess is denied.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.accounts.netCannotStart = c.cannotStart;
    m.accounts.netResult = c.result;
    m.accounts.createsGroup = c.creates;
    auto prepared = m.manager().Prepare(m.stateDir, "");
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().text(), c.error);
    // The group comes before the directory in Prepare, so a failure here must leave no state
    // directory that has not been secured.
    EXPECT_FALSE(std::filesystem::exists(pathFromUtf8(m.stateDir)));
  }
}

TEST(WindowsInstall, ANetThatMakesNoGroupLeavesTheGroupOutAndSaysWhoCanUseTheBridge) {
  struct Case {
    const char* name;
    std::string current;       // the account running the command
    std::string earlierEntry;  // an entry of an earlier install, if any
    std::string notice;
  };
  // The notice names the installing user when there is one. The wording about accounts that
  // already had access is the same whether or not an earlier entry exists, as the first and third
  // rows show.
  const Case cases[] = {
      {"the installing user", "HOST\\alice", "",
       "Windows did not create the Velon Companion Users group; only administrators, HOST\\alice and accounts that "
       "already had access can use the bridge.\n"},
      {"no installing user", "NT AUTHORITY\\SYSTEM", "",
       "Windows did not create the Velon Companion Users group; only administrators and accounts that already had "
       "access can use the bridge.\n"},
      {"users of an earlier install keep their access", "HOST\\alice", "(A;;0x1200a9;;;S-1-5-21-1-2-3-500)",
       "Windows did not create the Velon Companion Users group; only administrators, HOST\\alice and accounts that "
       "already had access can use the bridge.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.accounts.createsGroup = false;  // what Wine's net does: exit 0, no group
    m.accounts.current = c.current;
    m.accounts.accounts["NT AUTHORITY\\SYSTEM"] = Account{"S-1-5-18", true};
    std::filesystem::create_directories(pathFromUtf8(m.stateDir));
    if (!c.earlierEntry.empty()) applySddl(m.stateDir, "D:P(A;OICI;FA;;;SY)" + c.earlierEntry);
    std::vector<std::string> users = usersOf(m.stateDir);
    // The group's own SID is not expected in these lists, since there is no group to let in. The
    // installing user still gets an entry of his own, so he can use the bridge without it.
    if (c.current == "HOST\\alice") users.push_back("S-1-5-21-7-7-7-1001");

    ASSERT_OK(m.manager().Prepare(m.stateDir, ""));
    // Nobody is added to a group that is not there.
    EXPECT_EQ(m.accounts.netCalls, Calls{kCreateGroup});
    // After what the removal of an old setup program may have said.
    EXPECT_TRUE(m.out.str().ends_with(c.notice)) << m.out.str();
    // The first and the last match are at the same place only if there is one match. Both would
    // also agree on "not found", but the check above has already required the notice.
    EXPECT_EQ(m.out.str().find("Windows did not"), m.out.str().rfind("Windows did not")) << "one notice only";
    expectSecuredFor(m, users);
  }
}

TEST(WindowsInstall, AGroupLookupThatFailsForAnotherReasonStillStopsTheInstall) {
  Machine m;
  // Being refused the lookup does not tell whether the group exists, so it must not be handled
  // like the missing group of the test above, which is survived with a notice. The install ends
  // with the error instead.
  m.accounts.lookupErrors[kGroupName] = Error::fromWin32(ERROR_ACCESS_DENIED, "look up " + kGroupName);
  auto prepared = m.manager().Prepare(m.stateDir, "");
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().text(), "find the Velon Companion Users group: look up Velon Companion Users: " +
                                         Error::fromWin32(ERROR_ACCESS_DENIED).text());
  EXPECT_FALSE(std::filesystem::exists(pathFromUtf8(m.stateDir)));
}

// The folders that Prepare moved aside from dir's place.
std::vector<std::filesystem::path> movedAside(const std::string& dir) {
  std::vector<std::filesystem::path> found;
  std::filesystem::path path = pathFromUtf8(dir);
  // The prefix takes in the folder's full name, so neither the state directory itself nor another
  // folder beside it is counted. The parent has to exist, because the directory iterator throws
  // otherwise.
  std::string prefix = pathToUtf8(path.filename()) + ".untrusted-";
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
    if (pathToUtf8(entry.path().filename()).starts_with(prefix)) found.push_back(entry.path());
  }
  return found;
}

TEST(WindowsInstall, AStateDirectoryNoEarlierInstallMadeIsMovedAsideAndMadeAnew) {
  // Both of these and the planted entries are easy to mix up: alice is S-1-5-21-7-7-7-1001, while
  // the stranger who owns or planted the folder is S-1-5-21-1-2-3-1001.
  const std::string kAlice = "S-1-5-21-7-7-7-1001", kGroupSid = "S-1-5-21-7-7-7-1010";
  struct Case {
    const char* name;
    FolderSecurity found;
    bool plantFile;  // a file, not a folder, at the place
  };
  // The values stand for folder, link, owner and protected list. A place is kept if it is a real
  // folder, not a link, owned by the administrators or the system, and has a protected list. Each
  // row breaks at least one of these: the second differs from a kept folder in its owner alone,
  // the third in its list alone, the fourth in being a link.
  const Case cases[] = {
      // A standard user made it before the installation (anyone may make folders in ProgramData).
      {"a user's folder", {true, false, "S-1-5-21-1-2-3-1001", false}, false},
      {"a user's folder with a protected list", {true, false, "S-1-5-21-1-2-3-1001", true}, false},
      // Made by an administrator's program, but with ProgramData's list, under which users add files.
      {"the administrators' folder with an inherited list", {true, false, "S-1-5-32-544", false}, false},
      {"a link", {true, true, "S-1-5-32-544", true}, false},
      {"an owner the administrators may not read", {true, false, "", true}, false},
      {"a file", {false, false, "S-1-5-21-1-2-3-1001", false}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    // What Prepare learns about the place comes from the table and not from the disk. The link row
    // therefore needs no real link; the ordinary folder made below only has to be there so that it
    // can be moved.
    m.existingFolder = c.found;
    std::filesystem::create_directories(pathFromUtf8(m.stateDir).parent_path());
    if (c.plantFile) {
      writeText(pathFromUtf8(m.stateDir), "in the way");
    } else {
      // Someone else's identity, ready for the service to load, and an entry letting them in.
      std::filesystem::create_directories(pathFromUtf8(m.stateDir));
      writeText(pathFromUtf8(m.stateDir) / "state.json", "planted");
      applySddl(m.stateDir, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;S-1-5-21-1-2-3-1001)");
    }

    ASSERT_OK(m.manager().Prepare(m.stateDir, ""));
    auto aside = movedAside(m.stateDir);
    ASSERT_EQ(aside.size(), 1u);
    std::string asideText = pathToUtf8(aside[0]);
    // The old contents must survive the move unchanged. They are put out of use, not deleted.
    EXPECT_EQ(readText(c.plantFile ? aside[0] : aside[0] / "state.json"), c.plantFile ? "in the way" : "planted");
    EXPECT_TRUE(m.out.str().ends_with("Moved " + m.stateDir + " aside to " + asideText +
                                      ": no earlier installation made it, so nothing in it is used.\n"))
        << m.out.str();
    // A new, empty folder whose list lets in the group and the installing user, nobody else.
    ASSERT_TRUE(std::filesystem::is_directory(pathFromUtf8(m.stateDir)));
    EXPECT_TRUE(std::filesystem::is_empty(pathFromUtf8(m.stateDir)));
    ASSERT_FALSE(m.accessLists.empty());
    // The whole list is compared, so the planted entry of S-1-5-21-1-2-3-1001 must not have been
    // carried over. Users are read from a folder's old list only when the folder itself is kept,
    // which the next test covers.
    EXPECT_EQ(m.accessLists.back(), stateDirectorySddl({kAlice, kGroupSid}));
  }
}

TEST(WindowsInstall, AStateDirectoryAnEarlierInstallMadeStaysWithItsUsers) {
  // Either owner is enough, given a protected list and a real folder. Here the ...-500 entry on
  // the old list has to stay, the opposite of what happens to a folder that is moved aside.
  for (std::string owner : {"S-1-5-32-544", "S-1-5-18"}) {
    SCOPED_TRACE(owner);
    Machine m;
    m.existingFolder = FolderSecurity{true, false, owner, true};
    std::filesystem::create_directories(pathFromUtf8(m.stateDir));
    writeText(pathFromUtf8(m.stateDir) / "state.json", "the bridge's own");
    applySddl(m.stateDir, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200a9;;;S-1-5-21-1-2-3-500)");
    std::vector<std::string> users = usersOf(m.stateDir);
    users.insert(users.end(), {"S-1-5-21-7-7-7-1001", "S-1-5-21-7-7-7-1010"});
    ASSERT_OK(m.manager().Prepare(m.stateDir, ""));
    EXPECT_TRUE(movedAside(m.stateDir).empty());
    EXPECT_EQ(readText(pathFromUtf8(m.stateDir) / "state.json"), "the bridge's own");
    EXPECT_EQ(m.out.str().find("Moved "), std::string::npos) << m.out.str();
    expectSecuredFor(m, users);
  }
}

TEST(WindowsInstall, AStateDirectoryThatCannotBeLookedAtStopsTheInstall) {
  Machine m;
  std::filesystem::create_directories(pathFromUtf8(m.stateDir));
  // When the folder cannot be examined, Prepare can decide neither to keep it nor to move it. It
  // has to stop with the cause, having applied no list and moved nothing, which the last two
  // checks confirm.
  m.folderUnreadable = Error::fromWin32(ERROR_INVALID_FUNCTION, "open " + m.stateDir);
  auto prepared = m.manager().Prepare(m.stateDir, "");
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().text(), "look at " + m.stateDir + ": open " + m.stateDir + ": " +
                                         Error::fromWin32(ERROR_INVALID_FUNCTION).text());
  EXPECT_TRUE(m.accessLists.empty());
  EXPECT_TRUE(movedAside(m.stateDir).empty());
}

// The real calls, as far as Wine keeps what they look at.
TEST(WindowsStateFolder, ReadsWhatIsAtThePlaceWithoutFollowingALink) {
  TempDir root;
  // Nothing at the place is an answer and not an error: the result holds an empty optional. That
  // is why the checks below test both the result and what it contains before using it.
  EXPECT_FALSE(readFolderSecurity(root.text("absent")).value().has_value());
  writeText(root.path() / "file", "x");
  auto file = readFolderSecurity(root.text("file"));
  ASSERT_TRUE(file && *file) << (file ? "nothing found" : file.error().text());
  EXPECT_FALSE((*file)->folder);
  EXPECT_FALSE(madeByAnInstall(**file));

  std::filesystem::create_directories(root.path() / "folder");
  auto folder = readFolderSecurity(root.text("folder"));
  ASSERT_TRUE(folder && *folder) << (folder ? "nothing found" : folder.error().text());
  EXPECT_TRUE((*folder)->folder);
  EXPECT_FALSE((*folder)->link);
  // The owner depends on the account that runs the tests, so the check goes no further than the
  // form of a SID. The note printed below records the actual value.
  EXPECT_TRUE((*folder)->owner.starts_with("S-1-")) << (*folder)->owner;
  std::cout << "note: a folder this test made is owned by " << (*folder)->owner
            << ((*folder)->protectedList ? ", with a protected list\n" : ", with an inherited list\n");

  // A skip ends the test at this point, but the checks on the absent place, the file and the
  // folder have been made by then and still count.
  if (!state::testing::makeLink(root.path() / "folder", root.path() / "link")) {
    GTEST_SKIP() << "no symbolic link can be made here (Wine makes none)";
  }
  auto link = readFolderSecurity(root.text("link"));
  ASSERT_TRUE(link && *link) << (link ? "nothing found" : link.error().text());
  // The target is the folder examined above, which was reported as no link. A set flag therefore
  // shows that the entry itself was read and not what it leads to.
  EXPECT_TRUE((*link)->link);
  EXPECT_FALSE(madeByAnInstall(**link));
}

TEST(WindowsStateFolder, ANewFolderIsMadeOnlyWhereNothingIs) {
  TempDir root;
  // The ProgramData level does not exist yet under the temporary root, so the call must make the
  // missing parent as well as the folder that gets the list.
  std::string dir = root.text("ProgramData\\Velon Companion");
  std::string sddl = stateDirectorySddl({"S-1-5-21-7-7-7-1001"});
  ASSERT_OK(createSecuredDirectory(dir, sddl));
  EXPECT_TRUE(std::filesystem::is_directory(pathFromUtf8(dir)));
  if (keepsAccessLists()) {
    AccessList list = readAccessList(dir);
    EXPECT_TRUE(list.isProtected);
    EXPECT_EQ(list.entries, expectedEntries({"S-1-5-21-7-7-7-1001"}));
  }
  // Someone who makes the folder first is not taken over: the creation fails.
  auto again = createSecuredDirectory(dir, sddl);
  ASSERT_FALSE(again);
  EXPECT_TRUE(hasWin32Code(again.error(), ERROR_ALREADY_EXISTS)) << again.error().text();
}

TEST(WindowsStateFolder, MovingAsideNeverReplacesAnEarlierMove) {
  TempDir root;
  std::string dir = root.text("Velon Companion");
  // All three moves use the same moment, so their names would collide. The half second is dropped
  // from the name: the first becomes .untrusted-20261214T041701, and the next two get -2 and -3.
  Time at = parseRfc3339("2026-12-14T04:17:01.5Z").value();
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    std::filesystem::create_directories(pathFromUtf8(dir));
    // The mark carries the number of the round. Reading it back under the new name shows that each
    // move took the current folder and that an earlier one was not overwritten.
    writeText(pathFromUtf8(dir) / "mark", std::to_string(i));
    auto aside = moveAside(dir, at);
    ASSERT_TRUE(aside) << aside.error().text();
    names.push_back(*aside);
    EXPECT_FALSE(std::filesystem::exists(pathFromUtf8(dir)));
    EXPECT_EQ(readText(pathFromUtf8(*aside) / "mark"), std::to_string(i));
  }
  EXPECT_EQ(names, (std::vector<std::string>{dir + ".untrusted-20261214T041701", dir + ".untrusted-20261214T041701-2",
                                             dir + ".untrusted-20261214T041701-3"}));
}

// The Apps list of both registry views.
class AppsList {
 public:
  // Runs even when an assertion ended the test early, so no test entry stays in the real registry.
  // Keys the code under test has removed already make the delete fail, which is ignored. The view
  // is passed again so that each key is deleted where it was made.
  ~AppsList() {
    for (auto& [view, name] : made_) {
      std::wstring path = std::wstring(kUninstallKey) + L"\\" + widen(name);
      RegDeleteKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), view, 0);
    }
  }
  // Creates one entry of the Apps list in the given registry view and fills in its texts. multi
  // affects BundleUpgradeCode alone; the other values are written as single texts in either case.
  void add(REGSAM view, const std::string& name, const std::vector<std::pair<std::wstring, std::vector<std::wstring>>>& texts,
           bool multi) {
    std::wstring path = std::wstring(kUninstallKey) + L"\\" + widen(name);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // Recorded as soon as the key exists and before its values are written, so the destructor
    // finds it whatever happens next.
    made_.emplace_back(view, name);
    for (const auto& [value, list] : texts) {
      std::wstring data;
      // Each text brings its own terminator, and a REG_MULTI_SZ needs one more at the end. Two
      // codes A and B are stored as A, null, B, null, null; a single REG_SZ text ends after its
      // one null. The sizes passed to the registry are in bytes and include the terminators.
      for (const std::wstring& t : list) data += t + L'\0';
      if (multi && value == L"BundleUpgradeCode") {
        data += L'\0';
        RegSetValueExW(key, value.c_str(), 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.data()),
                       static_cast<DWORD>(data.size() * sizeof(wchar_t)));
      } else {
        RegSetValueExW(key, value.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.data()),
                       static_cast<DWORD>(data.size() * sizeof(wchar_t)));
      }
    }
    RegCloseKey(key);
  }
  // Any failure to open the key counts as absent, so a true result is the stronger statement of
  // the two.
  static bool exists(REGSAM view, const std::string& name) {
    std::wstring path = std::wstring(kUninstallKey) + L"\\" + widen(name);
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | view, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
  }

 private:
  std::vector<std::pair<REGSAM, std::string>> made_;
};

TEST(WindowsInstall, TheOldSetupProgramLeavesBothViewsOfTheAppsList) {
  TempDir cache;
  std::filesystem::create_directories(cache.path() / "{cache-guid}");
  writeText(cache.path() / "{cache-guid}" / "VelonCompanionSetup.exe", "old setup");
  AppsList apps;
  // A single text in lower case, in the 32-bit view.
  apps.add(KEY_WOW64_32KEY, "{velon-test-old-1}",
           {{L"BundleUpgradeCode", {L"{b3c9d5e7-f214-4b6c-9d8e-0a1b2c3d4e5f}"}},
            {L"DisplayVersion", {L"1.4.0"}},
            {L"BundleCachePath", {widen(cache.text("{cache-guid}\\VelonCompanionSetup.exe"))}}},
           false);
  // A list of codes, one of them the old bundle's, in the 64-bit view.
  apps.add(KEY_WOW64_64KEY, "{velon-test-old-2}",
           {{L"BundleUpgradeCode", {L"{00000000-0000-0000-0000-000000000000}", L"{B3C9D5E7-F214-4B6C-9D8E-0A1B2C3D4E5F}"}},
            {L"DisplayVersion", {L"1.5.2"}}},
           true);
  // Someone else's bundle stays.
  apps.add(KEY_WOW64_64KEY, "{velon-test-other}",
           {{L"BundleUpgradeCode", {L"{11111111-2222-3333-4444-555555555555}"}}, {L"DisplayVersion", {L"9.9"}}}, false);

  std::ostringstream out;
  removeOldSetupBundle(out);
  EXPECT_FALSE(AppsList::exists(KEY_WOW64_32KEY, "{velon-test-old-1}"));
  EXPECT_FALSE(AppsList::exists(KEY_WOW64_64KEY, "{velon-test-old-2}"));
  EXPECT_TRUE(AppsList::exists(KEY_WOW64_64KEY, "{velon-test-other}"));
  // The cached setup is removed together with the folder that holds it: a path ending in
  // {cache-guid}\VelonCompanionSetup.exe takes {cache-guid} away. The level above holds other
  // programs' caches in real use and must stay, as the next check shows.
  EXPECT_FALSE(std::filesystem::exists(cache.path() / "{cache-guid}"));
  EXPECT_TRUE(std::filesystem::exists(cache.path()));
  // The comparison also fixes the order: the entry of the 32-bit view (1.4.0) is reported before
  // that of the 64-bit view (1.5.2). The second entry has no cache path at all and is removed and
  // reported just the same.
  EXPECT_EQ(out.str(),
            "Removed the Velon Companion 1.4.0 setup program from the Apps list.\n"
            "Removed the Velon Companion 1.5.2 setup program from the Apps list.\n");
}

TEST(WindowsInstall, AnAppsListThatIsNotThereIsNothingToReport) {
  // A fresh computer may have no Apps-list key in one of its views: no line for the setup's
  // details, which show only what a user can act on.
  std::ostringstream out;
  removeOldSetupBundle(out, L"SOFTWARE\\Velon Companion Tests\\No Such Apps List");
  EXPECT_EQ(out.str(), "");
}

TEST(WindowsInstall, ADamagedCachePathCannotTakeADriveWithIt) {
  TempDir cache;
  // The folder holding C:\setup.exe is the drive itself, so removing the setup's folder as usual
  // would reach everything on it. The list entry must still go, while the file written below, on
  // the same drive, must remain.
  std::string driveRoot = pathToUtf8(cache.path().root_path());  // "C:\\"
  writeText(cache.path() / "keep.txt", "kept");
  AppsList apps;
  apps.add(KEY_WOW64_64KEY, "{velon-test-damaged}",
           {{L"BundleUpgradeCode", {L"{B3C9D5E7-F214-4B6C-9D8E-0A1B2C3D4E5F}"}},
            {L"DisplayVersion", {L"1.0"}},
            {L"BundleCachePath", {widen(driveRoot + "setup.exe")}}},
           false);
  std::ostringstream out;
  removeOldSetupBundle(out);
  EXPECT_FALSE(AppsList::exists(KEY_WOW64_64KEY, "{velon-test-damaged}"));
  EXPECT_TRUE(std::filesystem::exists(cache.path() / "keep.txt"));
}

// The service as the service manager sees it.
struct Registration {
  std::string binaryPath, account, displayName, description;
  DWORD startType = 0, errorControl = 0, serviceType = 0;
};

// Reads the configuration through the service manager. If the manager or the service cannot be
// opened, the fields stay empty or zero, and the caller's comparisons fail on them.
Registration registration() {
  Registration r;
  auto manager = connectManager(SC_MANAGER_CONNECT);
  if (!manager) return r;
  auto service = openService(manager->get(), SERVICE_QUERY_CONFIG);
  if (!service) return r;
  DWORD size = 0;
  // Called without a buffer to learn the size; this call is expected to fail. The strings in the
  // filled record point into the buffer, so they have to be converted before it goes out of scope.
  QueryServiceConfigW(service->get(), nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!QueryServiceConfigW(service->get(), config, size, &size)) return r;
  r.binaryPath = narrow(config->lpBinaryPathName);
  r.account = narrow(config->lpServiceStartName);
  r.displayName = narrow(config->lpDisplayName);
  r.startType = config->dwStartType;
  r.errorControl = config->dwErrorControl;
  r.serviceType = config->dwServiceType;
  size = 0;
  QueryServiceConfig2W(service->get(), SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &size);
  // Room for the struct is added so that the buffer is large enough to read one from even if the
  // size query reported nothing. A service without a description gives a null pointer, and the
  // field then stays empty.
  std::vector<BYTE> text(size + sizeof(SERVICE_DESCRIPTIONW));
  if (QueryServiceConfig2W(service->get(), SERVICE_CONFIG_DESCRIPTION, text.data(), static_cast<DWORD>(text.size()), &size)) {
    auto* d = reinterpret_cast<SERVICE_DESCRIPTIONW*>(text.data());
    if (d->lpDescription) r.description = narrow(d->lpDescription);
  }
  return r;
}

// No value means the service cannot be opened or queried, which includes not being installed. The
// handles are closed on return. That matters because a service marked for deletion does not
// disappear while a handle to it is open.
std::optional<SERVICE_STATUS> serviceStatus() {
  auto manager = connectManager(SC_MANAGER_CONNECT);
  if (!manager) return std::nullopt;
  auto service = openService(manager->get(), SERVICE_QUERY_STATUS);
  if (!service) return std::nullopt;
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(service->get(), &status)) return std::nullopt;
  return status;
}

// Looks every 50 ms until the limit, so a state that lasts less than that can be missed; it suits
// states the service rests in. A service that cannot be queried counts as not there yet and does
// not end the wait.
bool waitForState(DWORD state, std::chrono::seconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto status = serviceStatus();
    if (status && status->dwCurrentState == state) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

bool serviceExists() {
  auto manager = connectManager(SC_MANAGER_CONNECT);
  return manager && openService(manager->get(), SERVICE_QUERY_STATUS).has_value();
}

// Waits until the service has gone from the service manager (deletion completes once stopped).
bool waitUntilDeleted() {
  // 600 rounds of 50 ms give the deletion about 30 seconds. The service is looked up once more
  // afterwards, so the result is the state at the end and not that of the last round.
  for (int i = 0; i < 600 && serviceExists(); ++i) std::this_thread::sleep_for(50ms);
  return !serviceExists();
}

int count(const std::string& text, const std::string& word) {
  int n = 0;
  // Searching on from at + 1 would count overlapping matches too, such as two of "aa" in "aaa".
  // The log messages looked for here cannot overlap themselves.
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

// Leaves no service behind for the next test, whatever happened.
class WindowsService : public ::testing::Test {
 protected:
  void TearDown() override {
    auto manager = connectManager(SC_MANAGER_CONNECT);
    if (!manager) return;
    auto service = openService(manager->get(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE);
    if (!service) return;
    // DeleteService merely marks a running service, and it goes away once it has stopped. Stopping
    // it first lets the deletion finish now.
    stopService(service->get(), {});
    DeleteService(service->get());
    // This handle has to be closed before the wait. As long as it is open the service stays
    // registered, and waitUntilDeleted would use up its 30 seconds.
    service->reset();
    waitUntilDeleted();
  }
};

TEST_F(WindowsService, InstallRunsTheServiceAndUninstallStopsItCleanly) {
  Machine m;
  Manager manager = m.manager();
  EXPECT_EQ(manager.Status(m.stateDir, "").value_or("error"), "not installed");
  EXPECT_TRUE(manager.Restart()) << "an absent service is no error";
  // Uninstall reports an absent service as an error while Restart, just above, accepts it. The
  // Windows code has to survive in the error, because callers recognise the case by it and not by
  // the text.
  auto missing = manager.Uninstall(m.stateDir, "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(hasWin32Code(missing.error(), ERROR_SERVICE_DOES_NOT_EXIST)) << missing.error().text();
  EXPECT_TRUE(missing.error().text().starts_with("open Windows service: ")) << missing.error().text();

  ASSERT_OK(manager.Prepare(m.stateDir, ""));
  ASSERT_OK(manager.Install(m.stateDir, ""));
  Registration r = registration();
  EXPECT_EQ(r.binaryPath, newServiceCommandLine(m.installedProgram(), m.stateDir));
  // The line above compares with the function that builds the command line, which would agree with
  // its own mistake. This one spells the result out, with quotes around both paths because they
  // may contain spaces.
  EXPECT_EQ(r.binaryPath, "\"" + m.installedProgram() + "\" --config-dir \"" + m.stateDir + "\" service-run");
  EXPECT_EQ(r.startType, DWORD{SERVICE_AUTO_START});
  EXPECT_EQ(r.errorControl, DWORD{SERVICE_ERROR_IGNORE});
  // Masked because the service type may carry further bits besides the one tested.
  EXPECT_EQ(r.serviceType & SERVICE_WIN32_OWN_PROCESS, DWORD{SERVICE_WIN32_OWN_PROCESS});
  EXPECT_EQ(r.account, "LocalSystem");
  EXPECT_EQ(r.displayName, "Velon Companion");
  EXPECT_EQ(r.description, "Runs Velon commands from paired phones on the local network.");

  // The process registered under the name, reported running and chose the service log.
  ASSERT_TRUE(waitForState(SERVICE_RUNNING));
  EXPECT_EQ(manager.Status(m.stateDir, "").value_or("error"), "running");
  auto status = serviceStatus();
  ASSERT_TRUE(status);
  // Power events too: a computer that wakes from sleep has the relay re-dialed at once.
  EXPECT_EQ(status->dwControlsAccepted, DWORD{SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_POWEREVENT});
  // The running state and the first log line are separate events, so the line may arrive later. It
  // is given 200 rounds of 50 ms, about ten seconds, and the exact count is checked after that.
  for (int i = 0; i < 200 && count(readText(m.logPath()), "fixture started") < 1; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(count(readText(m.logPath()), "fixture started"), 1);

  // A stop control ends the run function, and the service stops with exit code 0.
  ASSERT_OK(manager.Uninstall(m.stateDir, ""));
  // Read without waiting: Uninstall has to return after the service has stopped, by which time the
  // run function has written its last line.
  EXPECT_EQ(count(readText(m.logPath()), "fixture stopping"), 1);
  ASSERT_TRUE(waitUntilDeleted());
  EXPECT_EQ(manager.Status(m.stateDir, "").value_or("error"), "not installed");
  // Uninstall keeps the identity and the program.
  EXPECT_TRUE(std::filesystem::exists(pathFromUtf8(m.stateDir)));
  EXPECT_TRUE(std::filesystem::exists(pathFromUtf8(m.installedProgram())));
}

TEST_F(WindowsService, InstallLetsThePhonesInAndPutsTheFolderOnPathUninstallTakesBothAway) {
  Machine m;
  m.systemPath.stored = {"%SystemRoot%\\system32;C:\\Tools", true};
  Manager manager = m.manager();
  const std::string folder = m.root.text("Program Files\\Velon Companion");
  ASSERT_OK(manager.Prepare(m.stateDir, ""));
  ASSERT_OK(manager.Install(m.stateDir, ""));
  EXPECT_EQ(m.firewall.rules, bridgeFirewallRules(m.installedProgram()));
  EXPECT_EQ(m.systemPath.stored.value, "%SystemRoot%\\system32;C:\\Tools;" + folder);
  EXPECT_EQ(m.out.str(),
            "Windows Firewall now lets in from the local network: TCP 20388 (network scans), UDP 20388 (power "
            "commands) and TCP 20389 (pairing).\n"
            "Added " + folder + " to the system PATH: new consoles find velon-companion.\n");

  // Over an earlier install nothing is added twice, and nothing is said about it.
  m.out.str("");
  // The second run starts from the installed copy, as it does when the user calls the program
  // found through PATH.
  m.program = m.installedProgram();
  ASSERT_OK(manager.Prepare(m.stateDir, ""));
  ASSERT_OK(manager.Install(m.stateDir, ""));
  EXPECT_EQ(m.firewall.rules.size(), 3u);
  // Still the one write of the first install. An unchanged PATH must not be written again, and the
  // empty output below shows that the unchanged rules are not announced either.
  EXPECT_EQ(m.systemPath.writes, 1);
  EXPECT_EQ(m.out.str(), "");

  ASSERT_OK(manager.Uninstall(m.stateDir, ""));
  EXPECT_TRUE(m.firewall.rules.empty());
  EXPECT_EQ(m.systemPath.stored.value, "%SystemRoot%\\system32;C:\\Tools");
  EXPECT_EQ(m.out.str(), "Removed the Windows Firewall rules of Velon Companion.\n");

  // A service that is gone already leaves no rule or entry behind either.
  ASSERT_TRUE(waitUntilDeleted());
  // Puts back what an interrupted removal could leave: rules and a PATH entry without a service.
  // Uninstall must report the missing service and clean up all the same, so that error must not
  // end it early.
  m.firewall.rules = bridgeFirewallRules(m.installedProgram());
  m.systemPath.stored.value += ";" + folder;
  auto missing = manager.Uninstall(m.stateDir, "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(hasWin32Code(missing.error(), ERROR_SERVICE_DOES_NOT_EXIST));
  EXPECT_TRUE(m.firewall.rules.empty());
  EXPECT_EQ(m.systemPath.stored.value, "%SystemRoot%\\system32;C:\\Tools");
}

// The real firewall API: Wine's takes a rule and reads none back (it lists nothing), so the
// rules themselves are checked above through a firewall of the test's own; on Windows the rule
// added here reads back as given.
TEST(WindowsFirewall, TheSystemFirewallTakesARule) {
  FirewallRule rule = bridgeFirewallRules("C:\\Velon Companion Tests\\velon-companion.exe")[0];
  // The rule goes into the computer's real firewall. Its own name and group keep it apart from the
  // rules of an installed bridge, since the removal at the end goes by name and the lookup by
  // group.
  rule.name = "Velon Companion Tests (TCP 20388)";
  rule.grouping = "Velon Companion Tests";
  Firewall& firewall = systemFirewall();
  ASSERT_OK(firewall.add(rule));
  auto held = firewall.rulesOfGroup(rule.grouping);
  if (held) {
    ASSERT_EQ(held->size(), 1u);
    EXPECT_TRUE(ruleServes(held->front(), rule));
  } else {
    std::cout << "this firewall reads no rules back (Wine): " << held.error().text() << "\n";
  }
  ASSERT_OK(firewall.remove(rule.name));
}

// The firewall is a convenience here, not a condition: Install succeeds, explains the problem and
// starts the service. The message gives the cause first and then the ports and the program, so
// that the user can allow them by hand.
TEST_F(WindowsService, AFirewallThatRefusesTheRulesDoesNotStopTheInstall) {
  Machine m;
  m.firewall.cannotList = Error::fromWin32(0x800706D9);  // the firewall service is not running
  Manager manager = m.manager();
  ASSERT_OK(manager.Prepare(m.stateDir, ""));
  ASSERT_OK(manager.Install(m.stateDir, ""));
  EXPECT_TRUE(m.out.str().starts_with("Couldn't set up Windows Firewall for Velon Companion (read Windows Firewall "
                                      "rules: "))
      << m.out.str();
  EXPECT_NE(m.out.str().find("allow TCP 20388 (network scans), UDP 20388 (power commands) and TCP 20389 (pairing) "
                             "from the local network to " + m.installedProgram() + ".\n"),
            std::string::npos)
      << m.out.str();
  ASSERT_TRUE(waitForState(SERVICE_RUNNING));
}

TEST_F(WindowsService, AServiceWhoseDescriptionCannotBeSetIsNotLeftBehind) {
  Machine m;
  // Takes the place of the step that sets the description, which runs after the service has been
  // created. Install must then delete the service it has just made and report the original error.
  m.describe = [](SC_HANDLE) -> velon::Status { return fail(Error::fromWin32(ERROR_INVALID_PARAMETER)); };
  Manager manager = m.manager();
  ASSERT_OK(manager.Prepare(m.stateDir, ""));
  auto installed = manager.Install(m.stateDir, "");
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().text(), "create Windows service: " + Error::fromWin32(ERROR_INVALID_PARAMETER).text());
  ASSERT_TRUE(waitUntilDeleted()) << "the half-made service is still registered";
  EXPECT_EQ(manager.Status(m.stateDir, "").value_or("error"), "not installed");
}

TEST_F(WindowsService, InstallingAgainUpdatesAndRestartsIt) {
  Machine m;
  Manager manager = m.manager();
  ASSERT_OK(manager.Prepare(m.stateDir, ""));
  ASSERT_OK(manager.Install(m.stateDir, ""));
  ASSERT_TRUE(waitForState(SERVICE_RUNNING));

  // The second run comes from the installed program itself: it is left alone.
  m.program = m.installedProgram();
  // An unchanged write time shows that Prepare did not copy the program onto itself when it runs
  // from the installed place.
  auto before = std::filesystem::last_write_time(pathFromUtf8(m.installedProgram()));
  ASSERT_OK(manager.Prepare(m.stateDir, ""));
  ASSERT_TRUE(waitForState(SERVICE_STOPPED)) << "prepare stops the service";
  ASSERT_OK(manager.Install(m.stateDir, ""));
  EXPECT_EQ(std::filesystem::last_write_time(pathFromUtf8(m.installedProgram())), before);
  EXPECT_EQ(registration().binaryPath, updatedServiceCommandLine(m.installedProgram(), m.stateDir));
  ASSERT_TRUE(waitForState(SERVICE_RUNNING));

  ASSERT_OK(manager.Restart());
  ASSERT_TRUE(waitForState(SERVICE_RUNNING));
  for (int i = 0; i < 200 && count(readText(m.logPath()), "fixture started") < 3; ++i) std::this_thread::sleep_for(50ms);
  std::string log = readText(m.logPath());
  // The three starts are the first install, the second install and the restart. The two stops are
  // the second Prepare and the restart. The stop that belongs to Uninstall comes after the log has
  // been read and is not counted.
  EXPECT_EQ(count(log, "fixture started"), 3) << log;
  EXPECT_EQ(count(log, "fixture stopping"), 2) << log;
  EXPECT_EQ(manager.Status(m.stateDir, "").value_or("error"), "running");
  ASSERT_OK(manager.Uninstall(m.stateDir, ""));
}

TEST_F(WindowsService, RecoveryRestartsAfterFiveSecondsAndResetsAfterADay) {
  Machine m;
  Manager manager = m.manager();
  ASSERT_OK(manager.Prepare(m.stateDir, ""));
  ASSERT_OK(manager.Install(m.stateDir, ""));
  auto scm = connectManager(SC_MANAGER_CONNECT);
  ASSERT_TRUE(scm);
  auto service = openService(scm->get(), SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG);
  ASSERT_TRUE(service);
  // This is the largest record the query can return, so no call for the size is needed first.
  std::vector<BYTE> buffer(8192);
  DWORD size = 0;
  if (!QueryServiceConfig2W(service->get(), SERVICE_CONFIG_FAILURE_ACTIONS, buffer.data(),
                            static_cast<DWORD>(buffer.size()), &size)) {
    DWORD err = GetLastError();
    // No other error is accepted: a query that fails for a different reason must not be taken for
    // a service manager that keeps no failure actions.
    ASSERT_EQ(err, DWORD{ERROR_INVALID_LEVEL}) << "failure actions could not be read back";
    // Wine accepts failure actions but keeps none (the query answers 124): what can be checked
    // here is that the service manager takes the record the installation gives it.
    std::cout << "note: this service manager keeps no failure actions; only the call was checked\n";
    EXPECT_TRUE(setRecoveryActions(service->get(), RecoveryActions{}));
    // With nothing to read back, the defaults are checked in place of the stored record: 86400
    // seconds are one day and 5000 milliseconds five seconds.
    RecoveryActions given;
    EXPECT_EQ(given.resetPeriodSeconds, 86400u);
    EXPECT_EQ(given.restartDelayMs, 5000u);
    return;
  }
  auto* actions = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buffer.data());
  EXPECT_EQ(actions->dwResetPeriod, 86400u);
  // Must hold before the first action is read. One action is enough for repeated failures, because
  // the service manager repeats the last one when the failures outnumber the actions.
  ASSERT_EQ(actions->cActions, 1u);
  EXPECT_EQ(actions->lpsaActions[0].Type, SC_ACTION_RESTART);
  EXPECT_EQ(actions->lpsaActions[0].Delay, 5000u);
}

TEST_F(WindowsService, ABridgeThatFailsStopsTheServiceWithExitCodeOne) {
  Machine m;
  Manager manager = m.manager();
  ASSERT_OK(manager.Prepare(m.stateDir, ""));
  // The marker goes into the state directory, so it is set after Prepare, which makes that
  // directory, and before Install, which starts the service that looks for it.
  m.mark("fail-at-once");
  ASSERT_OK(manager.Install(m.stateDir, ""));
  ASSERT_TRUE(waitForState(SERVICE_STOPPED));
  auto status = serviceStatus();
  ASSERT_TRUE(status);
  // This code tells the reader that the real result is in the service's own exit code, checked
  // next. Both are needed to tell a failed run from a clean stop, which ends with 0.
  EXPECT_EQ(status->dwWin32ExitCode, DWORD{ERROR_SERVICE_SPECIFIC_ERROR});
  EXPECT_EQ(status->dwServiceSpecificExitCode, 1u);
  EXPECT_EQ(manager.Status(m.stateDir, "").value_or("error"), "installed, not running");
}

// The service manager as stopService sees it, scripted: the states it reports one query after
// another, and whether it takes the stop control in the state it is in.
struct ScriptedService {
  std::vector<DWORD> states;  // the state after each query; the last one stays
  std::size_t at = 0;
  int controls = 0, accepted = 0;

  // Past the end the last state repeats, so a script of one state describes a service that never
  // changes. The list must not be empty, or size() - 1 would wrap around.
  DWORD state() const { return states[std::min(at, states.size() - 1)]; }
  // Both functions hold a pointer to this object, so it has to outlive the returned calls and stay
  // where it is. A stop control leaves the position alone and a query moves it on by one, which
  // makes the numbers in the table below independent of time.
  StopCalls calls() {
    return {[this](SERVICE_STATUS& s) {
              ++controls;
              s.dwCurrentState = state();
              if (state() == SERVICE_RUNNING) {
                ++accepted;
                s.dwCurrentState = SERVICE_STOP_PENDING;
                // Inserted right behind the current position, so the next two queries report
                // stopping and then stopped. With RUNNING at index 3 they land at 4 and 5.
                states.insert(states.begin() + static_cast<std::ptrdiff_t>(at) + 1, {SERVICE_STOP_PENDING, SERVICE_STOPPED});
                return true;
              }
              // The two errors ask for different reactions. A service that is not active needs
              // nothing more, while one that cannot take the control yet has to be waited for and
              // asked again.
              SetLastError(state() == SERVICE_STOPPED ? ERROR_SERVICE_NOT_ACTIVE : ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
              return false;
            },
            [this](SERVICE_STATUS& s) {
              ++at;
              s.dwCurrentState = state();
              return true;
            }};
  }
};

TEST(StopService, WaitsForAServiceThatIsStillStartingAndThenStopsIt) {
  struct Case {
    const char* name;
    std::vector<DWORD> states;
    int controls, accepted;
    DWORD last;
  };
  // In "still starting" the control is refused three times, with a query after each, and taken at
  // the fourth. In "already stopping" two are refused, and the query that then reports stopped
  // ends the attempts. The last row never settles, so its number of controls depends on timing; -1
  // leaves it unchecked.
  const Case cases[] = {
      {"running", {SERVICE_RUNNING}, 1, 1, SERVICE_STOPPED},
      {"still starting", {SERVICE_START_PENDING, SERVICE_START_PENDING, SERVICE_START_PENDING, SERVICE_RUNNING}, 4, 1,
       SERVICE_STOPPED},
      {"already stopping", {SERVICE_STOP_PENDING, SERVICE_STOP_PENDING, SERVICE_STOPPED}, 2, 0, SERVICE_STOPPED},
      {"not running", {SERVICE_STOPPED}, 1, 0, SERVICE_STOPPED},
      {"never done starting", {SERVICE_START_PENDING}, -1, 0, SERVICE_START_PENDING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedService service{c.states};
    stopService(service.calls(), StopTiming{200ms, 1ms});
    if (c.controls >= 0) {
      EXPECT_EQ(service.controls, c.controls);
    }
    EXPECT_EQ(service.accepted, c.accepted);
    EXPECT_EQ(service.state(), c.last);
  }
}

TEST_F(WindowsService, StopServiceGivesUpOnAServiceThatDoesNotStop) {
  Machine m;
  Manager manager = m.manager();
  ASSERT_OK(manager.Prepare(m.stateDir, ""));
  m.mark("slow-stop");
  ASSERT_OK(manager.Install(m.stateDir, ""));
  ASSERT_TRUE(waitForState(SERVICE_RUNNING));
  auto scm = connectManager(SC_MANAGER_CONNECT);
  ASSERT_TRUE(scm);
  auto service = openService(scm->get(), SERVICE_STOP | SERVICE_QUERY_STATUS);
  ASSERT_TRUE(service);
  auto started = std::chrono::steady_clock::now();
  stopService(service->get(), StopTiming{300ms, 50ms});
  auto took = std::chrono::steady_clock::now() - started;
  // The fixture needs three seconds to stop, so a return within 2.5 seconds shows that the wait
  // was given up. The pending state checked next shows that the stop control had been taken before
  // that.
  EXPECT_LT(took, 2500ms);
  EXPECT_EQ(serviceStatus()->dwCurrentState, DWORD{SERVICE_STOP_PENDING});
  EXPECT_TRUE(waitForState(SERVICE_STOPPED));
}

TEST(WindowsInstall, PurgeRemovesTheDirectoryTheGroupAndTheProgramFolder) {
  Machine m;
  std::filesystem::create_directories(pathFromUtf8(m.stateDir));
  // Purge accepts this folder because it holds a state.json. Without one, a folder other than the
  // system state folder is refused, as the next test shows.
  writeText(pathFromUtf8(m.stateDir) / "state.json", "{}");
  writeText(pathFromUtf8(m.stateDir) / "velon-companion.log.3", "old");
  std::filesystem::create_directories(pathFromUtf8(m.installedProgram()).parent_path());
  writeText(pathFromUtf8(m.installedProgram()), "program");
  ASSERT_OK(m.manager().Purge(m.stateDir, ""));
  EXPECT_FALSE(std::filesystem::exists(pathFromUtf8(m.stateDir)));
  EXPECT_FALSE(std::filesystem::exists(pathFromUtf8(m.installedProgram()).parent_path()));
  // The delete call is the single net call: Purge does not take the members out one by one first.
  EXPECT_EQ(m.accounts.netCalls, (Calls{{"localgroup", kGroupName, "/delete"}}));
}

TEST(WindowsInstall, PurgeRefusesADriveOrAFolderThatHoldsNoState) {
  Machine m;
  std::string drive = pathToUtf8(m.root.path().root_path());         // "C:\\"
  // Without a backslash this names the current folder of the drive by Windows path rules, yet
  // Purge must refuse it like the root itself.
  std::string driveName = pathToUtf8(m.root.path().root_name());     // "C:"
  std::string home = m.root.text("Users\\alice");
  std::filesystem::create_directories(pathFromUtf8(home));
  writeText(pathFromUtf8(home) / "thesis.docx", "years of work");
  std::filesystem::create_directories(pathFromUtf8(m.installedProgram()).parent_path());
  writeText(pathFromUtf8(m.installedProgram()), "program");
  const std::string kNoState =
      ": it is not the system state folder and holds no state.json; give --config-dir the folder the service was "
      "installed with";
  struct Case {
    std::string dir, error;
  };
  // The first three rows are spellings of one root. "Windows\.." shows that the path has to be
  // resolved before it is judged, while the message repeats it as it was given.
  const Case cases[] = {
      {drive, "refusing to remove " + drive + ": it is the root of a drive or file system"},
      {driveName, "refusing to remove " + driveName + ": it is the root of a drive or file system"},
      {drive + "Windows\\..", "refusing to remove " + drive + "Windows\\..: it is the root of a drive or file system"},
      {home, "refusing to remove " + home + kNoState},
  };
  for (const Case& c : cases) {
    auto purged = m.manager().Purge(c.dir, "");
    ASSERT_FALSE(purged) << c.dir;
    EXPECT_EQ(purged.error().text(), c.error);
  }
  EXPECT_EQ(readText(pathFromUtf8(home) / "thesis.docx"), "years of work");
  EXPECT_TRUE(std::filesystem::exists(pathFromUtf8(m.installedProgram())));
  // All refusals have to come before the first removal. Otherwise a mistyped folder would cost the
  // user the group and the program although the command reports that it refused.
  EXPECT_TRUE(m.accounts.netCalls.empty());
}

TEST(WindowsInstall, PurgeTakesTheSystemStateFolderEvenWithoutState) {
  Machine m;
  // Makes this directory count as the system state folder while the object lives. It holds a log
  // but no state.json, so being that folder has to be reason enough for Purge.
  state::testing::ScopedSystemDirectory system(m.stateDir);
  std::filesystem::create_directories(pathFromUtf8(m.stateDir));
  writeText(pathFromUtf8(m.stateDir) / "velon-companion.log", "log");
  ASSERT_OK(m.manager().Purge(m.stateDir, ""));
  EXPECT_FALSE(std::filesystem::exists(pathFromUtf8(m.stateDir)));
}

TEST(WindowsInstall, PurgeRemovesALinkInTheStateDirectoryNotWhatItPointsTo) {
  Machine m;
  std::filesystem::create_directories(pathFromUtf8(m.stateDir));
  writeText(pathFromUtf8(m.stateDir) / "state.json", "{}");
  std::filesystem::path system32 = m.root.path() / "Windows" / "System32";
  std::filesystem::create_directories(system32);
  writeText(system32 / "kernel32.dll", "needed");
  // The link has the name of an old log, a file Purge would delete anyway, but leads to a folder.
  // A removal that walked into it would delete kernel32.dll in the target.
  if (!state::testing::makeLink(system32, pathFromUtf8(m.stateDir) / "velon-companion.log.1")) {
    GTEST_SKIP() << "no symbolic link can be made here (Wine makes none)";
  }
  ASSERT_OK(m.manager().Purge(m.stateDir, ""));
  EXPECT_FALSE(state::testing::entryExists(pathFromUtf8(m.stateDir)));
  EXPECT_EQ(readText(system32 / "kernel32.dll"), "needed");
}

// Returns the texts of the value in which Windows keeps file operations for the next start. They
// come in pairs of source and target, and a deletion has an empty target, so the list contains
// empty texts. A key or value that is not there gives an empty list.
std::vector<std::wstring> pendingRenames() {
  HKEY key = nullptr;
  std::vector<std::wstring> names;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return names;
  }
  DWORD type = 0, size = 0;
  RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, &type, nullptr, &size);
  // The two extra zeros end the last text even if the stored value lacks its terminator.
  std::vector<wchar_t> data(size / sizeof(wchar_t) + 2, L'\0');
  RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
  RegCloseKey(key);
  for (std::size_t at = 0; at < size / sizeof(wchar_t);) {
    std::wstring item(data.data() + at);
    names.push_back(item);
    // Steps over the text and its null. An empty text still moves on by one, so the loop comes to
    // an end.
    at += item.size() + 1;
  }
  return names;
}

bool pending(const std::vector<std::wstring>& renames, const std::string& path) {
  for (const std::wstring& r : renames) {
    // Compared from the end because Windows stores these paths with a prefix in front of the drive
    // letter.
    if (r.ends_with(widen(path))) return true;
  }
  return false;
}

TEST(WindowsInstall, PurgeSchedulesWhatIsInUseForTheNextRestart) {
  Machine m;
  std::filesystem::create_directories(pathFromUtf8(m.installedProgram()).parent_path());
  writeText(pathFromUtf8(m.installedProgram()), "program");
  // Held open without delete sharing, as a running program is.
  UniqueFileHandle inUse(CreateFileW(widen(m.installedProgram()).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, 0, nullptr));
  // Without a working handle the program would simply be deleted, and the test would say nothing
  // about files in use.
  ASSERT_TRUE(inUse.valid());
  ASSERT_OK(m.manager().Purge(m.stateDir, ""));
  auto renames = pendingRenames();
  EXPECT_TRUE(pending(renames, m.installedProgram()));
  // The folder cannot be removed while the program is still in it, so it has to be scheduled too.
  // Purge counts this as success, since the restart completes it.
  EXPECT_TRUE(pending(renames, pathToUtf8(pathFromUtf8(m.installedProgram()).parent_path())));
}

TEST(WindowsServiceHost, FromAConsoleTheRunFunctionRunsDirectlyAndLogsToStandardOutput) {
  Machine m;
  std::filesystem::create_directories(pathFromUtf8(m.stateDir));
  // With no service manager to stop it, the run function would otherwise wait for a signal, and
  // the process would run into the 30-second limit below.
  m.mark("exit-at-once");
  auto ran = platform::runProcess(m.program, {"--config-dir", m.stateDir, "service-run"}, std::chrono::milliseconds(30000));
  ASSERT_TRUE(ran) << ran.error().text();
  EXPECT_EQ(ran->exitCode, 0) << ran->output;
  EXPECT_EQ(count(ran->output, "msg=\"fixture started\""), 1) << ran->output;
  // The same program writes its log file when it runs as a service. Here the line went to the
  // output, so no log file may have been made in the state directory.
  EXPECT_FALSE(std::filesystem::exists(pathFromUtf8(m.logPath())));
}

}  // namespace
}  // namespace velon::service
