/*
 * Checks the file helpers against a real file system, with most tests working in a temporary
 * folder of their own. The recurring question is what happens when something already sits at the
 * path: an old file, a folder, a leftover temporary file or a symbolic link. Each test sets up
 * that state, calls the helper, then reads back both the path and whatever a followed link would
 * have touched. Link checks depend on the system letting the account make links, so they are
 * skipped or left out where it doesn't. The last tests cover path cleaning and UTF-16 conversion,
 * which need no folder.
 */
#include "base/file.h"

#include <gtest/gtest.h>

#include <filesystem>

#ifdef _WIN32
#include <windows.h>
#endif

#include "base/random.h"
#include "base/sha256.h"

namespace velon {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh folder with a random name, so tests running side by side don't share
// files, and deletes it afterwards.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velon-file-test-" + toHex(randomBytes(6).value()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form keeps a failed clean-up from throwing out of the teardown. It also
    // doesn't depend on removeTree, which refuses one of the trees built below.
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

// One text for each stage of an atomic write. It becomes the prefix of the error, which is how the
// tests below tell the stage that failed.
constexpr AtomicWriteTexts kTexts{"write state", "secure state", "replace state"};

TEST_F(TempDir, AtomicWriteReplacesWholeFile) {
  fs::path p = dir_ / "state.json";
  ASSERT_TRUE(writeFileAtomic(p, "old\n", 0600, kTexts));
  ASSERT_TRUE(writeFileAtomic(p, "new\n", 0600, kTexts));
  EXPECT_EQ(readFile(p).value(), "new\n");
  // The temporary file sits beside the target under the target's name plus ".tmp"; later tests
  // block or occupy exactly that name.
  EXPECT_FALSE(fs::exists(dir_ / "state.json.tmp"));
}

TEST_F(TempDir, FailedAtomicWriteLeavesOldFile) {
  fs::path p = dir_ / "state.json";
  ASSERT_TRUE(writeFileAtomic(p, "old\n", 0600, kTexts));
  fs::create_directory(dir_ / "state.json.tmp");  // the temporary file cannot be written
  auto r = writeFileAtomic(p, "new\n", 0600, kTexts);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("write state: ")) << r.error().text();
  EXPECT_EQ(readFile(p).value(), "old\n");
}

TEST_F(TempDir, FailedReplaceLeavesNoTemporaryCopy) {
  fs::path p = dir_ / "state.json";
  // The temporary file can be written here, so the failure comes at the last step. By then the new
  // content is already on disk and has to be removed again.
  fs::create_directory(p);  // written, but cannot replace a folder
  auto r = writeFileAtomic(p, "secret\n", 0600, kTexts);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("replace state: ")) << r.error().text();
  EXPECT_FALSE(fs::exists(dir_ / "state.json.tmp"));
}

TEST_F(TempDir, LeftoverTemporaryFileIsReplacedNotFollowed) {
  fs::path p = dir_ / "state.json";
  fs::path elsewhere = dir_ / "elsewhere";
  ASSERT_TRUE(writeFile(elsewhere, "untouched\n", 0644));
  std::error_code linked;
  // If the write followed this link, the new text would land in elsewhere. If the link itself were
  // moved into place, state.json would become a link. The checks at the end rule out both.
  fs::create_symlink(elsewhere, dir_ / "state.json.tmp", linked);
  if (linked) {
    // Windows without the right to make links: a plain leftover instead.
    ASSERT_TRUE(writeFile(dir_ / "state.json.tmp", "stale\n", 0600));
  }
  ASSERT_TRUE(writeFileAtomic(p, "new\n", 0600, kTexts));
  EXPECT_EQ(readFile(p).value(), "new\n");
  EXPECT_EQ(readFile(elsewhere).value(), "untouched\n");
  EXPECT_FALSE(fs::exists(dir_ / "state.json.tmp"));
  EXPECT_FALSE(fs::is_symlink(p));
}

TEST_F(TempDir, MissingFileIsRecognisable) {
  auto r = readFile(dir_ / "absent");
  ASSERT_FALSE(r);
  EXPECT_TRUE(isNotExist(Error::wrap(r.error(), "read state")));
  // For pathExists an absent path is a successful answer of false, while readFile and removeFile
  // report it as an error.
  EXPECT_FALSE(pathExists(dir_ / "absent").value());
  EXPECT_TRUE(pathExists(dir_).value());
  EXPECT_TRUE(isNotExist(removeFile(dir_ / "absent").error()));
}

TEST_F(TempDir, CreatesNestedDirectories) {
  fs::path nested = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(createDirectories(nested, 0700));
  // The second call finds the folders in place and must still succeed.
  ASSERT_TRUE(createDirectories(nested, 0700));
  EXPECT_TRUE(fs::is_directory(nested));
}

// Makes a symbolic link at `at` to target (a folder link when the target is a folder); false
// where the system does not let this account make links.
bool makeLink(const fs::path& target, const fs::path& at) {
#ifdef _WIN32
  // Lets an account without elevated rights make the link where Windows is set up to permit that.
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  // Windows fixes at creation whether a link is for a file or a folder, so the target must exist
  // before makeLink is called.
  if (fs::is_directory(target)) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  if (!CreateSymbolicLinkW(at.c_str(), target.c_str(), flags)) return false;
  // Success from the call isn't taken as proof. Only an entry marked as a reparse point counts, so
  // a system that reports success without making a link gives false.
  DWORD attributes = GetFileAttributesW(at.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
#else
  std::error_code ec;
  fs::create_symlink(target, at, ec);
  return !ec;
#endif
}

// Whether anything is at path itself, a dangling link included.
bool entryExists(const fs::path& path) {
#ifdef _WIN32
  // Asks about the entry itself rather than a link's target, so a dangling link still counts.
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
#else
  std::error_code ec;
  // fs::exists on the path alone would follow the link and report a dangling one as absent.
  return fs::exists(fs::symlink_status(path, ec));
#endif
}

TEST_F(TempDir, ReadingWithoutFollowingRefusesALinkButReadsAFile) {
  ASSERT_TRUE(writeFile(dir_ / "elsewhere", "someone else's\n", 0644));
  // Skipping leaves the test at once, so the checks on plain and absent files below don't run
  // either.
  if (!makeLink(dir_ / "elsewhere", dir_ / "state.json")) GTEST_SKIP() << "no symbolic link can be made here (Wine makes none)";
  auto refused = readFileNoFollow(dir_ / "state.json");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(isLinkRefused(refused.error())) << refused.error().text();
  // A refused link must not look like a missing file, or a caller could go on as if nothing were
  // there.
  EXPECT_FALSE(isNotExist(refused.error()));

  ASSERT_TRUE(writeFile(dir_ / "own", "own\n", 0600));
  EXPECT_EQ(readFileNoFollow(dir_ / "own").value(), "own\n");
  auto absent = readFileNoFollow(dir_ / "absent");
  ASSERT_FALSE(absent);
  EXPECT_TRUE(isNotExist(absent.error())) << absent.error().text();
}

TEST_F(TempDir, ANewFileIsNeverWrittenThroughWhatIsAlreadyThere) {
  ASSERT_TRUE(writeFile(dir_ / "elsewhere", "untouched\n", 0644));
  ASSERT_TRUE(writeFile(dir_ / "taken", "old\n", 0644));
  // Unlike writeFileAtomic, writeNewFile fails when the name is taken and leaves the old content
  // alone.
  EXPECT_FALSE(writeNewFile(dir_ / "taken", "new\n", 0600));
  EXPECT_EQ(readFile(dir_ / "taken").value(), "old\n");
  if (makeLink(dir_ / "elsewhere", dir_ / "link")) {
    EXPECT_FALSE(writeNewFile(dir_ / "link", "new\n", 0600));
    EXPECT_EQ(readFile(dir_ / "elsewhere").value(), "untouched\n");
  }
  ASSERT_TRUE(writeNewFile(dir_ / "fresh", "new\n", 0600));
  EXPECT_EQ(readFile(dir_ / "fresh").value(), "new\n");
}

TEST_F(TempDir, RemovingAnEntryRemovesALinkNotItsTarget) {
  fs::create_directories(dir_ / "target-folder");
  ASSERT_TRUE(writeFile(dir_ / "target-folder" / "kept", "kept\n", 0644));
  ASSERT_TRUE(writeFile(dir_ / "target-file", "kept\n", 0644));
  // Mode 0444 leaves no write permission, and removal has to succeed regardless.
  ASSERT_TRUE(writeFile(dir_ / "read-only", "x", 0444));
  ASSERT_TRUE(removeEntry(dir_ / "read-only"));
  EXPECT_FALSE(entryExists(dir_ / "read-only"));
  // The folder still holds a file, which must survive the refused removal.
  EXPECT_FALSE(removeEntry(dir_ / "target-folder")) << "a real folder is not an entry to remove";
  EXPECT_TRUE(fs::exists(dir_ / "target-folder" / "kept"));
  if (!makeLink(dir_ / "target-folder", dir_ / "folder-link") || !makeLink(dir_ / "target-file", dir_ / "file-link")) {
    GTEST_SKIP() << "no symbolic link can be made here (Wine makes none)";
  }
  ASSERT_TRUE(removeEntry(dir_ / "folder-link"));
  ASSERT_TRUE(removeEntry(dir_ / "file-link"));
  EXPECT_FALSE(entryExists(dir_ / "folder-link"));
  EXPECT_FALSE(entryExists(dir_ / "file-link"));
  EXPECT_EQ(readFile(dir_ / "target-folder" / "kept").value(), "kept\n");
  EXPECT_EQ(readFile(dir_ / "target-file").value(), "kept\n");
}

TEST_F(TempDir, RemovingATreeRemovesLinksInsideButNeverEntersThem) {
  fs::path outside = dir_ / "outside";
  fs::create_directories(outside / "deep");
  ASSERT_TRUE(writeFile(outside / "deep" / "precious", "precious\n", 0644));
  fs::path tree = dir_ / "state";
  fs::create_directories(tree / "a" / "b");
  ASSERT_TRUE(writeFile(tree / "state.json", "{}", 0600));
  ASSERT_TRUE(writeFile(tree / "a" / "b" / "read-only", "x", 0444));
  // When the first link can't be made, the second isn't tried. The tree is removed and checked in
  // either case; links only decides whether the last part runs.
  bool links = makeLink(outside, tree / "a" / "folder-link") && makeLink(outside / "deep" / "precious", tree / "file-link");

  ASSERT_TRUE(removeTree(tree));
  EXPECT_FALSE(entryExists(tree));
  EXPECT_EQ(readFile(outside / "deep" / "precious").value(), "precious\n");
  EXPECT_TRUE(removeTree(tree)) << "an absent tree is no error";

  // A link in the place of the tree itself goes alone.
  if (!links || !makeLink(outside, dir_ / "state-link")) GTEST_SKIP() << "no symbolic link can be made here (Wine makes none)";
  ASSERT_TRUE(removeTree(dir_ / "state-link"));
  EXPECT_FALSE(entryExists(dir_ / "state-link"));
  EXPECT_EQ(readFile(outside / "deep" / "precious").value(), "precious\n");
}

TEST_F(TempDir, RemovingATreeStopsAtADepthItCannotHoldOpen) {
  fs::path deep = dir_ / "tree";
  // The loop runs kMaxTreeDepth + 2 times, so with a limit of 10 it would put 12 nested folders
  // below "tree", clearly past the limit.
  for (int i = 0; i <= kMaxTreeDepth + 1; ++i) deep /= "d";
  fs::create_directories(deep);
  auto removed = removeTree(dir_ / "tree");
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().text().find("remove ") != std::string::npos) << removed.error().text();
  // A tree within the depth goes whole.
  fs::path shallow = dir_ / "shallow";
  // One folder fewer than the limit below "shallow", so the tree reaches kMaxTreeDepth levels with
  // its top folder counted.
  for (int i = 0; i < kMaxTreeDepth - 1; ++i) shallow /= "d";
  fs::create_directories(shallow);
  ASSERT_TRUE(removeTree(dir_ / "shallow"));
  EXPECT_FALSE(fs::exists(dir_ / "shallow"));
}

TEST(CleanPath, ResolvesDotsAndSeparators) {
#ifdef _WIN32
  // Forward slashes come out as backslashes, doubled and trailing separators go, and ".." directly
  // below the drive root is dropped.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:\\ProgramData\\Velon Companion", "C:\\ProgramData\\Velon Companion"},
      {"C:\\ProgramData\\Velon Companion\\", "C:\\ProgramData\\Velon Companion"},
      {"C:/ProgramData//x/../Velon Companion/.", "C:\\ProgramData\\Velon Companion"},
      {"C:\\..\\a", "C:\\a"},
      {"", "."},
  };
#else
  // Nothing lies above the root, so "/../a" gives "/a". In "a/../../b" the first ".." cancels "a"
  // and the second has nothing left to cancel, so it stays: "../b".
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/var/lib/velon-companion", "/var/lib/velon-companion"},
      {"/var/lib/velon-companion/", "/var/lib/velon-companion"},
      {"/var//lib/./x/../velon-companion", "/var/lib/velon-companion"},
      {"/../a", "/a"},
      {"a/../../b", "../b"},
      {"", "."},
  };
#endif
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

TEST(Utf16, RoundTrips) {
  // Mixes ASCII with a two-byte and a four-byte UTF-8 sequence; the last needs a surrogate pair in
  // UTF-16.
  std::string s = "Velon \xc3\xa9 \xf0\x9f\x94\x91";
  EXPECT_EQ(narrow(widen(s)), s);
}

}  // namespace
}  // namespace velon
