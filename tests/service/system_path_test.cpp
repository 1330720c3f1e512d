// The program folder on the system PATH: added once, removed alone, every other entry kept as
// it stood.

#include "service/system_path.h"

#include <gtest/gtest.h>

#include <optional>

#include "fake_platform.h"

namespace velon::service {
namespace {

using testing::FakePath;

// The folder as the tests hand it over: no trailing backslash, no quotes, mixed case. The tables
// below vary the spelling inside the PATH against this one form.
constexpr char kFolder[] = "C:\\Program Files\\Velon Companion";
// Holds two entries with a variable and one that ends in a backslash, so a result that expanded or
// tidied its neighbours would differ from the expected text.
const std::string kSystem = "%SystemRoot%\\system32;%SystemRoot%;C:\\Tools\\";

TEST(SystemPath, AddingAppendsOnceAndKeepsEveryOtherEntry) {
  struct Case {
    std::string path;
    std::optional<std::string> added;
  };
  // No value in added means the folder is there already and nothing has to be written. The match
  // ignores letter case, a closing backslash and quotes. A semicolon at the end is reused, not
  // doubled, and an empty PATH gets no separator.
  const Case cases[] = {
      {kSystem, kSystem + ";" + kFolder},
      {kSystem + ";", kSystem + ";" + kFolder},
      {"", kFolder},
      {kSystem + ";" + kFolder, std::nullopt},
      {kSystem + ";c:\\program files\\velon companion\\", std::nullopt},
      {kSystem + ";\"C:\\Program Files\\Velon Companion\"", std::nullopt},
      // A folder of which ours is only the start is another folder.
      {kSystem + ";C:\\Program Files\\Velon Companion Tools", kSystem + ";C:\\Program Files\\Velon Companion Tools;" + kFolder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(pathWithFolder(c.path, kFolder), c.added);
  }
}

TEST(SystemPath, RemovingTakesEveryEntryOfTheFolderAndNothingElse) {
  struct Case {
    std::string path;
    std::optional<std::string> removed;
  };
  // One separator goes with the removed entry, whether it stood first, last or in the middle. The
  // third row drops two spellings in one call and keeps C:\Other between them.
  const Case cases[] = {
      {kSystem + ";" + kFolder, kSystem},
      {std::string(kFolder) + ";" + kSystem, kSystem},
      {kSystem + ";C:\\PROGRAM FILES\\VELON COMPANION\\;C:\\Other;" + kFolder, kSystem + ";C:\\Other"},
      // Empty entries someone left are theirs to keep.
      {"C:\\A;;" + std::string(kFolder) + ";C:\\B", "C:\\A;;C:\\B"},
      {kSystem, std::nullopt},
      {kSystem + ";C:\\Program Files\\Velon Companion Tools", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(pathWithoutFolder(c.path, kFolder), c.removed);
  }
}

TEST(SystemPath, InstallAndUninstallKeepTheValueItsKindAndWriteOnlyWhenSomethingChanges) {
  FakePath path;
  path.stored = {kSystem, true};
  ASSERT_EQ(addToSystemPath(path, kFolder).value_or(false), true);
  EXPECT_EQ(path.stored.value, kSystem + ";" + kFolder);
  EXPECT_TRUE(path.stored.expandable) << "REG_EXPAND_SZ stays: %SystemRoot% must go on expanding";
  // The fallback is the opposite of the expected answer, so an error cannot pass for it.
  ASSERT_EQ(addToSystemPath(path, kFolder).value_or(true), false);
  EXPECT_EQ(path.writes, 1);
  ASSERT_EQ(removeFromSystemPath(path, kFolder).value_or(false), true);
  EXPECT_EQ(path.stored.value, kSystem);
  ASSERT_EQ(removeFromSystemPath(path, kFolder).value_or(true), false);
  EXPECT_EQ(path.writes, 2);
}

TEST(SystemPath, APathThatWouldGrowPastWhatWindowsAllowsIsLeftAlone) {
  FakePath path;
  // Leaves room for ten characters, while the folder name alone has 32.
  path.stored.value = std::string(kMaxEnvironmentValue - 10, 'x');
  auto added = addToSystemPath(path, kFolder);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().text(), "the system PATH would be longer than the 32767 characters Windows allows");
  EXPECT_EQ(path.writes, 0);
}

}  // namespace
}  // namespace velon::service
