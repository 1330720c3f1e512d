// The checks `service install` makes on the machine, on real files: what another account can
// read (a child process takes its identity: needs root and a second user ID), and who besides
// root could replace a file.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.h"
#include "base/random.h"
#include "base/sha256.h"
#include "service_access.h"

namespace velon::relay {
namespace {

// Lays out real folders and files with chosen owners, groups and modes in a fresh temporary
// folder, then puts two questions to the code: which path stops a given account from reading a
// file, and whether anyone but root could change a program or the folder around it. The fixture's
// make() builds the files and notes a failed chown, and the tests turn that note into a skip,
// because their cases mean nothing without a second user ID. Both tests walk a table that pairs a
// layout with the expected answer.
constexpr uid_t kOtherUser = 65534;  // nobody: on every system, and owns nothing here
constexpr gid_t kOtherGroup = 65534;

class ServiceAccess : public ::testing::Test {
 protected:
  // The random suffix keeps parallel runs apart. The mode is set by hand because the umask applies
  // to a new folder, and the other user must be able to enter this one for the cases below it to
  // count.
  ServiceAccess() : dir_(std::filesystem::temp_directory_path() / ("velon-relay-access-" + toHex(*randomBytes(6)))) {
    std::filesystem::create_directories(dir_);
    ::chmod(dir_.c_str(), 0755);
  }
  ~ServiceAccess() override {
    // The overload that takes an error code reports a failed removal there, so the destructor does
    // not throw.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string make(const std::string& name, int mode, gid_t group = 0, bool folder = false) {
    std::filesystem::path path = dir_ / name;
    if (folder) {
      std::filesystem::create_directories(path);
    } else {
      // The content goes in under a narrow mode; the mode asked for comes from the chmod below,
      // which the umask does not touch, so 0777 really is 0777.
      EXPECT_TRUE(writeFile(path, "pem", 0600));
    }
    // A failed chown does not fail the test here. The flag stays set for the rest of the test, and
    // the caller must look at it before trusting the layout.
    if (::chown(path.c_str(), 0, group) != 0) noSecondId_ = true;
    EXPECT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0) << path;
    return path.string();
  }

  std::filesystem::path dir_;
  bool noSecondId_ = false;  // a user namespace that maps root alone
};

TEST_F(ServiceAccess, FindsWhereTheServiceUserIsStopped) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking another user's identity needs root";
  ServiceAccount nobody{.name = "nobody", .uid = kOtherUser, .gid = kOtherGroup, .groups = {kOtherGroup}};
  make("open", 0755, 0, true);
  make("closed", 0700, 0, true);
  make("group", 0750, kOtherGroup, true);
  struct Case {
    std::string file;
    std::optional<std::string> stoppedAt;  // nothing: it can read the file
    bool folder;
  };
  std::string readable = make("open/readable.pem", 0644);
  std::string secret = make("open/secret.pem", 0600);
  std::string behindClosed = make("closed/readable.pem", 0644);
  std::string groupsOwn = make("group/key.pem", 0640, kOtherGroup);
  if (noSecondId_) GTEST_SKIP() << "this namespace has no second user ID";
  std::error_code ec;
  // The link sits in a folder the user may enter, so only following it to its target can bring up
  // the closed folder.
  std::filesystem::create_symlink(behindClosed, dir_ / "open" / "link.pem", ec);
  ASSERT_FALSE(ec);
  for (const Case& c : std::vector<Case>{
           {readable, std::nullopt, false},
           {groupsOwn, std::nullopt, false},  // through its group, as systemd gives it
           {secret, secret, false},
           {behindClosed, (dir_ / "closed").string(), true},
           {(dir_ / "open" / "link.pem").string(), (dir_ / "closed").string(), true},  // where the link leads
           {(dir_ / "open" / "missing.pem").string(), (dir_ / "open" / "missing.pem").string(), false},
       }) {
    SCOPED_TRACE(c.file);
    auto denial = denialFor(nobody, c.file);
    // The result has two layers: an error means the check itself could not run, while an empty
    // optional means that nothing stops the user.
    if (!denial && denial.error().text().find("take its identity") != std::string::npos) {
      GTEST_SKIP() << "this namespace has no second user ID: " << denial.error().text();
    }
    ASSERT_TRUE(denial) << denial.error().text();
    ASSERT_EQ(denial->has_value(), c.stoppedAt.has_value());
    if (!c.stoppedAt) continue;
    EXPECT_EQ((*denial)->path, *c.stoppedAt);
    EXPECT_EQ((*denial)->folder, c.folder);
  }
}

TEST_F(ServiceAccess, RefusesAFileOthersCouldReplace) {
  struct Case {
    const char* what;
    int folderMode;
    gid_t folderGroup;
    uid_t folderOwner;
    const char* complaint;  // nothing: only root can change it
  };
  // The group matters as much as the mode: 0775 passes with group 0 and is refused with group
  // 65534.
  for (const Case& c : std::vector<Case>{
           {"root's alone", 0755, 0, 0, nullptr},
           {"root's group may write", 0775, 0, 0, nullptr},
           {"writable by all", 0777, 0, 0, "is writable by every user"},
           {"sticky but writable by all", 01777, 0, 0, "is writable by every user"},
           {"writable by another group", 0775, kOtherGroup, 0, "is writable by the group"},
           {"another user's", 0755, 0, kOtherUser, "belongs to user ID 65534, not root"},
       }) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_ / "lib");
    std::string folder = make("lib", c.folderMode, c.folderGroup, true);
    // make() gives everything to user 0, so the owner a case asks for is set afterwards.
    if (noSecondId_ || ::chown(folder.c_str(), c.folderOwner, c.folderGroup) != 0) {
      GTEST_SKIP() << "this namespace has no second user ID";
    }
    std::string program = make("lib/velon-relay", 0755);
    // The test's own folder is passed as the top, since the system's temporary folder above it is
    // commonly writable by every user.
    Status status = checkOnlyRootCanChange(program, dir_.string());
    if (c.complaint == nullptr) {
      EXPECT_TRUE(status) << status.error().text();
    } else {
      ASSERT_FALSE(status);
      EXPECT_TRUE(status.error().text().starts_with("the folder " + folder + " " + c.complaint)) << status.error().text();
    }
  }
  std::string program = (dir_ / "lib" / "velon-relay").string();
  ::chmod(program.c_str(), 0777);
  EXPECT_FALSE(checkOnlyRootCanChange(program, dir_.string())) << "the file itself";
  std::filesystem::remove(program);
  std::filesystem::create_symlink("/bin/true", program);
  Status link = checkOnlyRootCanChange(program, dir_.string());
  ASSERT_FALSE(link);
  EXPECT_NE(link.error().text().find("symbolic link"), std::string::npos) << link.error().text();
}

}  // namespace
}  // namespace velon::relay
