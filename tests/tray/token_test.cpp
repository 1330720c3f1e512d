/*
 * Tests how readToken maps what it finds at control-token in a directory to a CompanionState and
 * an optional token. Every test works in its own fresh directory: it puts a file, a directory or
 * nothing under that name and then reads it. The refused read is tested where files have POSIX
 * permission bits.
 */
#include <gtest/gtest.h>

#include <filesystem>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "base/file.h"
#include "base/os_handles.h"
#include "logic/companion_link.h"

namespace velon::tray {
namespace {

class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tray-token-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory of the same name may remain from an earlier run; its control-token would spoil
    // the test that expects no file.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // The error code overload matters: some tests leave no control-token, and the throwing form
    // would fail them here.
    std::filesystem::permissions(dir_ / "control-token", std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dir() const { return pathToUtf8(dir_); }
  std::filesystem::path dir_;
};

TEST_F(TokenTest, MissingFileMeansNotInstalled) {
  TokenRead r = readToken(dir());
  EXPECT_EQ(r.state, CompanionState::NotInstalled);
  EXPECT_FALSE(r.token);
}

TEST_F(TokenTest, TokenIsTrimmed) {
  ASSERT_TRUE(writeFile(dir_ / "control-token", "  abc-DEF_123\r\n", 0600));
  TokenRead r = readToken(dir());
  EXPECT_EQ(r.state, CompanionState::Ready);
  EXPECT_EQ(r.token, "abc-DEF_123");
}

TEST_F(TokenTest, OtherReadFailuresMeanNotRunning) {
#ifdef _WIN32
  // A file that another program holds open without sharing cannot be read (a directory in its
  // place would read as access denied on Windows).
  ASSERT_TRUE(writeFile(dir_ / "control-token", "t\n", 0600));
  // Share mode 0 makes further opens fail for as long as this handle is open, so it has to outlive
  // the readToken call below.
  UniqueFileHandle held(CreateFileW((dir_ / "control-token").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(held.valid());
#else
  // A directory where the file should be cannot be read as a file.
  std::filesystem::create_directories(dir_ / "control-token");
#endif
  TokenRead r = readToken(dir());
  EXPECT_EQ(r.state, CompanionState::NotRunning);
  EXPECT_FALSE(r.token);
}

#ifndef _WIN32
TEST_F(TokenTest, RefusedReadMeansNoAccess) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads files regardless of their permission bits";
  ASSERT_TRUE(writeFile(dir_ / "control-token", "t\n", 0000));
  EXPECT_EQ(readToken(dir()).state, CompanionState::NoAccess);
}
#endif

}  // namespace
}  // namespace velon::tray
