/*
 * Checks which directory is chosen when the caller names none, and how a path is recognised as the
 * system directory. The order under test is the configured variable if it is not empty, then the
 * system directory if it exists, then the user directory. The fixture redirects these locations
 * into a temporary directory, so the machine's real ones play no part.
 */
#include "state/directories.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "support.h"

namespace velon::state {
namespace {

using testing::ScopedEnv;
using testing::ScopedSystemDirectory;
using testing::TempDir;

class DefaultDirectoryTest : public ::testing::Test {
 protected:
  // Declared first because the members below build their paths from it. The "system" path is only
  // named here, not created, so a test starts with the system directory absent.
  TempDir root;
  ScopedSystemDirectory system{root.text("system")};
  ScopedEnv configDir{"VELON_COMPANION_CONFIG_DIR", std::nullopt};
  // Both platforms' user roots point into the temporary directory.
  ScopedEnv appData{"AppData", root.text("user")};
  ScopedEnv xdg{"XDG_CONFIG_HOME", root.text("user")};
};

TEST_F(DefaultDirectoryTest, ConfiguredDirectoryIsReturnedUnchanged) {
  // Neither value is cleaned, made absolute or checked for existence: "..", the doubled slash and
  // the trailing slash all come back as given.
  for (std::string value : {root.text("does/not/../exist/"), std::string("relative//dir")}) {
    ScopedEnv env("VELON_COMPANION_CONFIG_DIR", value);
    EXPECT_EQ(DefaultDirectory().value(), value);
  }
}

TEST_F(DefaultDirectoryTest, EmptyConfiguredDirectoryIsIgnored) {
  ScopedEnv env("VELON_COMPANION_CONFIG_DIR", "");
  EXPECT_EQ(DefaultDirectory().value(), UserDirectory().value());
}

TEST_F(DefaultDirectoryTest, UserDirectoryWhenTheSystemDirectoryIsAbsent) {
  auto user = UserDirectory();
  ASSERT_TRUE(user) << user.error().text();
  EXPECT_TRUE(user->starts_with(root.text("user")));
  EXPECT_EQ(DefaultDirectory().value(), *user);
}

TEST_F(DefaultDirectoryTest, SystemDirectoryOnceItExists) {
  std::filesystem::create_directory(root.path() / "system");
  EXPECT_EQ(DefaultDirectory().value(), root.text("system"));
}

TEST_F(DefaultDirectoryTest, UnresolvableUserDirectoryIsTheError) {
  // These undo the fixture's user roots, leaving nothing to fall back on.
  ScopedEnv noAppData("AppData", std::nullopt);
  ScopedEnv noXdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv noHome("HOME", std::nullopt);
  auto dir = DefaultDirectory();
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().text().starts_with("resolve config directory: ")) << dir.error().text();
}

TEST(IsSystemDirectory, ComparesCleanedPathsExactly) {
  TempDir root;
  std::string system = root.text("Velon");
  ScopedSystemDirectory scoped(system);
  // Takes the platform's separator from the joined path: it is the character right after the
  // root's text. With root "/tmp/x" and system "/tmp/x/Velon", that is index 6, "/".
  std::string sep = system.substr(root.text().size(), 1);
  EXPECT_TRUE(isSystemDirectory(system));
  EXPECT_TRUE(isSystemDirectory(system + sep));
  EXPECT_TRUE(isSystemDirectory(system + sep + "." + sep + sep));
  EXPECT_TRUE(isSystemDirectory(system + sep + "x" + sep + ".."));
  // Letter case counts, and a longer name that merely begins with the system directory's name is
  // no match.
  EXPECT_FALSE(isSystemDirectory(root.text("velon")));
  EXPECT_FALSE(isSystemDirectory(root.text("VELON")));
  EXPECT_FALSE(isSystemDirectory(root.text("Velon2")));
  EXPECT_FALSE(isSystemDirectory(""));
}

}  // namespace
}  // namespace velon::state
