// Behaviour that only exists on POSIX systems: directory locations, permission bits as the
// protection of a shared store, and a real permission-denied read.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>

#include "state/settings.h"
#include "state/store.h"
#include "support.h"

namespace velon::state {
namespace {

using testing::ScopedEnv;
using testing::ScopedSystemDirectory;
using testing::TempDir;
using testing::writeText;

// The mask drops the file type and keeps the permission and special bits, so 0100644 becomes 0644.
// A failed stat gives -1, which equals no real mode and so fails the comparison in the caller.
int modeOf(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Runs fn with umask u and restores the old one.
template <typename Fn>
void withUmask(mode_t u, Fn fn) {
  // umask can only be read by setting it, so the old value is kept from this call. The mask
  // belongs to the whole process and would otherwise carry over into later tests.
  mode_t old = ::umask(u);
  fn();
  ::umask(old);
}

TEST(PosixDirectories, SystemDirectory) {
  EXPECT_EQ(SystemDirectory(), "/var/lib/velon-companion");
  {
    // The override ends with this block, and the check after it proves that the built-in location
    // comes back.
    ScopedSystemDirectory scoped("/tmp/elsewhere");
    EXPECT_EQ(SystemDirectory(), "/tmp/elsewhere");
  }
  EXPECT_EQ(SystemDirectory(), "/var/lib/velon-companion");
}

TEST(PosixDirectories, UserDirectory) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string expected;  // empty: an error
  };
  // $XDG_CONFIG_HOME wins when it is an absolute path. Unset, empty and relative values are passed
  // over in favour of .config below $HOME, and a trailing slash does not lead to a doubled one.
  const Case cases[] = {
      {"/xdg", "/home/u", "/xdg/velon-companion"},
      {"/xdg/", "/home/u", "/xdg/velon-companion"},
      {"", "/home/u", "/home/u/.config/velon-companion"},
      {std::nullopt, "/home/u", "/home/u/.config/velon-companion"},
      {"relative/xdg", "/home/u", "/home/u/.config/velon-companion"},
      {"/xdg", std::nullopt, "/xdg/velon-companion"},
      {std::nullopt, std::nullopt, ""},
      {"relative", "", ""},
  };
  for (const Case& c : cases) {
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    auto dir = UserDirectory();
    if (c.expected.empty()) {
      ASSERT_FALSE(dir) << *dir;
      EXPECT_EQ(dir.error().text(),
                "resolve config directory: neither $XDG_CONFIG_HOME nor $HOME is defined");
    } else {
      ASSERT_TRUE(dir) << dir.error().text();
      EXPECT_EQ(*dir, c.expected);
    }
  }
}

TEST(PosixDirectories, HostNameIsTheKernelsName) {
  // The buffer is zeroed and its last byte is withheld from gethostname, so the name is terminated
  // even if the call fills the space it was given.
  char buffer[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(buffer, sizeof buffer - 1), 0);
  EXPECT_EQ(hostName(), buffer);
}

class PosixStoreTest : public ::testing::Test {
 protected:
  TempDir root;
  ScopedSystemDirectory system{root.text("Velon")};
};

TEST_F(PosixStoreTest, SharedStoreIsProtectedByItsPermissionBits) {
  struct Case {
    std::string dir;
    bool shared;
  };
  const Case cases[] = {
      {root.text("Velon"), true},
      {root.text("Velon") + "/./", true},
      {root.text("velon"), false},  // different letter case: another directory, not shared
      {root.text("other"), false},
  };
  for (const Case& c : cases) {
    std::filesystem::path dir = c.dir;
    // Under mask 022, plain creation would typically give 0755 directories and 0644 files. The
    // tighter modes expected below must therefore come from the store itself.
    withUmask(022, [&] {
      auto store = Store::Open(c.dir, "");
      ASSERT_TRUE(store) << c.dir << ": " << store.error().text();
    });
    // A shared directory and its token grant read access to the group, while state.json stays with
    // the owner in both kinds of store.
    EXPECT_EQ(modeOf(dir), c.shared ? 0750 : 0700) << c.dir;
    EXPECT_EQ(modeOf(dir / "state.json"), 0600) << c.dir;
    EXPECT_EQ(modeOf(dir / "control-token"), c.shared ? 0640 : 0600) << c.dir;
  }
}

TEST_F(PosixStoreTest, OpenTightensALooserDirectory) {
  std::filesystem::path dir = root.path() / "loose";
  std::filesystem::create_directory(dir);
  ::chmod(dir.c_str(), 0777);
  ::chmod(root.path().c_str(), 0755);
  // The returned store is a temporary that ends with this statement, so the later Open starts from
  // what is on disk.
  ASSERT_TRUE(Store::Open(dir.string(), ""));
  EXPECT_EQ(modeOf(dir), 0700);
  // Leftover temporary files with other bits are secured again on the next save.
  writeText(dir / "state.json.tmp", "x");
  ::chmod((dir / "state.json.tmp").c_str(), 0666);
  writeText(dir / "control-token.tmp", "x");
  ::chmod((dir / "control-token.tmp").c_str(), 0666);
  ASSERT_TRUE(Store::Open(dir.string(), ""));
  EXPECT_EQ(modeOf(dir / "state.json"), 0600);
  EXPECT_EQ(modeOf(dir / "control-token"), 0600);
}

TEST_F(PosixStoreTest, SettingsFileIsWorldReadable) {
  // This file holds feature switches and no keys, so others may read it, unlike state.json and the
  // token.
  withUmask(022, [&] { ASSERT_TRUE(SaveSettings(root.text(), Settings{})); });
  EXPECT_EQ(modeOf(root.path() / "settings.json"), 0644);
}

TEST_F(PosixStoreTest, SavingSettingsCreatesTheDirectoryAsTheStoreWould) {
  struct Case {
    std::string dir;
    int mode;
  };
  // The second path lacks two levels, "user" and the directory below it, so saving must create
  // parents as well.
  const Case cases[] = {
      {root.text("Velon"), 0750},  // the system state directory, shared with its users
      {root.text("user/velon-companion"), 0700},
  };
  for (const Case& c : cases) {
    withUmask(022, [&] {
      auto saved = SaveSettings(c.dir, Settings{});
      ASSERT_TRUE(saved) << c.dir << ": " << saved.error().text();
    });
    EXPECT_EQ(modeOf(c.dir), c.mode) << c.dir;
    EXPECT_EQ(modeOf(std::filesystem::path(c.dir) / "settings.json"), 0644) << c.dir;
  }
}

TEST(PosixAccess, AccessListsAreNotAvailable) {
  TempDir dir;
  auto users = DirectoryUsers(dir.text());
  ASSERT_FALSE(users);
  EXPECT_EQ(users.error().text(), "reading a directory's access list is not available on this system");
  writeText(dir.path() / "control-token", "t\n");
  // Sharing reports success here although no access list can be read; on this platform the
  // permission bits carry the protection.
  EXPECT_TRUE(shareWithServiceGroup(dir.text("control-token")));
}

TEST(PosixAccess, UnreadableTokenGivesTheNoAccessMessage) {
  // Root is not stopped by permission bits, so the read has to happen under another identity. A
  // child process does it because dropping root for good would affect the tests that follow.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to read as another user (uid 65534)";
  TempDir dir;
  writeText(dir.path() / "control-token", "secret\n");
  ::chmod(dir.path().c_str(), 0700);
  ::chmod((dir.path() / "control-token").c_str(), 0600);

  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipeFds[0]);
    std::string text;
    // The group must change first: once the user id is no longer root, the process may not switch
    // its group.
    if (setgid(65534) != 0 || setuid(65534) != 0) {
      text = "SETUID FAILED";
    } else {
      auto token = ReadControlToken(dir.text());
      text = token ? "read: " + *token : token.error().text();
    }
    (void)!write(pipeFds[1], text.data(), text.size());
    // _exit runs no destructors and no exit handlers, so the child leaves the temporary directory
    // and the test runner's state to the parent.
    _exit(0);
  }
  // The parent's copy of the write end must be closed, or the read loop would wait forever for an
  // end of file.
  close(pipeFds[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // The child cannot skip the test on the parent's behalf, so it sends this marker text and the
  // parent skips.
  if (text == "SETUID FAILED") GTEST_SKIP() << "uid 65534 is not available in this namespace";
  EXPECT_EQ(text, "no access to Velon Companion's settings in " + dir.text() +
                      "; ask an administrator to run this, or to add you to the Velon Companion "
                      "Users group");
}

}  // namespace
}  // namespace velon::state
