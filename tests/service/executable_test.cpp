/*
 * Copies real files in temporary folders to check how the running program is put in its installed
 * place. The source comes from a locator function, which lets a test name any file or fail
 * outright; the bytes go through a ".tmp" file beside the target, which must be gone after
 * success. Errors have to begin with the step that failed.
 */
#include "service/executable.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.h"
#include "state/support.h"

namespace velon::service {
namespace {

using state::testing::readText;
using state::testing::TempDir;
using state::testing::writeText;

// The path is captured by value, so the locator stays usable after the argument is gone, as in the
// case table further down.
ExecutableLocator at(std::string path) {
  return [path]() -> Result<std::string> { return path; };
}

TEST(CopyExecutable, CopiesThroughATemporaryFileIntoANewFolder) {
  TempDir dir;
  std::string source = dir.text("build.exe");
  // The distinct ending after 300,000 equal bytes makes a copy that stops early or loses its last
  // part show up in the comparison.
  writeText(source, std::string(300'000, 'p') + "end");
  std::string target = dir.text("Program Files/Velon Companion/velon-companion.exe");
  // A read-only leftover of an earlier failed copy does not stand in the way.
  std::filesystem::create_directories(dir.path() / "Program Files" / "Velon Companion");
  writeText(target + ".tmp", "leftover");
  ASSERT_TRUE(setMode(pathFromUtf8(target + ".tmp"), 0444));

  ASSERT_TRUE(copyExecutable(target, at(source)));
  EXPECT_EQ(readText(target), readText(source));
  EXPECT_FALSE(std::filesystem::exists(target + ".tmp"));
  auto perms = std::filesystem::status(target).permissions();
  // The leftover was set to mode 0444; a target without owner write would mean that its mode had
  // carried over to the new file.
  EXPECT_NE(perms & std::filesystem::perms::owner_write, std::filesystem::perms::none);

  // Replaces an older copy.
  writeText(source, "newer");
  // The source shrinks from 300,003 bytes to 5, so the exact comparison would also catch an old
  // tail left in the target.
  ASSERT_TRUE(copyExecutable(target, at(source)));
  EXPECT_EQ(readText(target), "newer");
}

TEST(CopyExecutable, RunningFromTheTargetCopiesNothing) {
  TempDir dir;
  std::string target = dir.text("velon-companion.exe");
  writeText(target, "installed");
  auto before = std::filesystem::last_write_time(target);
  // The "./" makes the locator's path differ from the target as text though both name one file, so
  // comparing the strings alone would not notice it.
  ASSERT_TRUE(copyExecutable(target, at(dir.text("./velon-companion.exe"))));
  EXPECT_EQ(std::filesystem::last_write_time(target), before);
  EXPECT_FALSE(std::filesystem::exists(target + ".tmp"));
}

TEST(CopyExecutable, FailuresSayWhichStep) {
  TempDir dir;
  std::string source = dir.text("build.exe");
  writeText(source, "program");
  writeText(dir.text("file"), "not a folder");
  std::filesystem::create_directories(dir.path() / "folder");
  // A folder where the temporary copy goes, with something in it so that it stays.
  std::filesystem::create_directories(dir.path() / "blocked" / "t.exe.tmp");
  writeText(dir.path() / "blocked" / "t.exe.tmp" / "inside", "x");
  struct Case {
    const char* name;
    ExecutableLocator locate;
    std::string target;
    std::string prefix;
  };
  // The rows follow the steps of the copy, and each gets through the steps before its own.
  // "folder", for instance, exists and so resolves, but fails once it is opened as a file;
  // "file/t.exe" has a good source but a regular file where its parent folder should be.
  const Case cases[] = {
      {"not located", []() -> Result<std::string> { return fail(Error("no module")); }, dir.text("t.exe"),
       "locate the Velon Companion executable: no module"},
      {"not resolved", at(dir.text("gone.exe")), dir.text("t.exe"), "resolve the Velon Companion executable: "},
      {"no folder", at(source), dir.text("file/t.exe"), "create service binary directory: "},
      {"the source cannot be opened as a file", at(dir.text("folder")), dir.text("t.exe"),
       "open the Velon Companion executable: "},
      {"the temporary copy cannot be made", at(source), dir.text("blocked/t.exe"), "create service executable: "},
  };
  for (const Case& c : cases) {
    auto copied = copyExecutable(c.target, c.locate);
    ASSERT_FALSE(copied) << c.name;
    // Only the start is compared, since in most rows the rest is the system's own wording.
    EXPECT_TRUE(copied.error().text().starts_with(c.prefix)) << c.name << ": " << copied.error().text();
  }
}

TEST(RunningExecutable, IsThisTestProgram) {
  auto path = runningExecutable();
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_TRUE(std::filesystem::exists(pathFromUtf8(*path))) << *path;
  EXPECT_NE(pathToUtf8(pathFromUtf8(*path).filename()).find("service_test"), std::string::npos) << *path;
}

}  // namespace
}  // namespace velon::service
