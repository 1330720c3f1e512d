#include "base/file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/random.h"
#include "base/sha256.h"

namespace velon {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velon-file-test-" + toHex(randomBytes(6).value()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

constexpr AtomicWriteTexts kTexts{"write state", "secure state", "replace state"};

TEST_F(TempDir, AtomicWriteReplacesWholeFile) {
  fs::path p = dir_ / "state.json";
  ASSERT_TRUE(writeFileAtomic(p, "old\n", 0600, kTexts));
  ASSERT_TRUE(writeFileAtomic(p, "new\n", 0600, kTexts));
  EXPECT_EQ(readFile(p).value(), "new\n");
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
  EXPECT_FALSE(pathExists(dir_ / "absent").value());
  EXPECT_TRUE(pathExists(dir_).value());
  EXPECT_TRUE(isNotExist(removeFile(dir_ / "absent").error()));
}

TEST_F(TempDir, CreatesNestedDirectories) {
  fs::path nested = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(createDirectories(nested, 0700));
  ASSERT_TRUE(createDirectories(nested, 0700));
  EXPECT_TRUE(fs::is_directory(nested));
}

TEST(CleanPath, ResolvesDotsAndSeparators) {
#ifdef _WIN32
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
  std::string s = "Velon \xc3\xa9 \xf0\x9f\x94\x91";
  EXPECT_EQ(narrow(widen(s)), s);
}

}  // namespace
}  // namespace velon
