/*
 * Checks how the control token is read from a directory and how a failed read turns into a message
 * for the user. ReadControlToken runs against temporary directories that hold a padded token, no
 * token, or a directory under the token's name, and with an empty argument that sends it to the
 * default directory. controlTokenReadError is also called directly with constructed causes, which
 * covers error codes that are awkward to provoke on a real disk.
 */
#include "state/control_token.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "samples.h"
#include "support.h"

namespace velon::state {
namespace {

using testing::ScopedEnv;
using testing::ScopedSystemDirectory;
using testing::TempDir;
using testing::writeText;

using testing::kNotStartedText;
using testing::kToken;

TEST(ReadControlToken, TrimsWhiteSpaceAtBothEnds) {
  TempDir dir;
  // Each string is put both before and after the token. The empty one covers a file that holds the
  // bare token without a final line break.
  for (std::string_view content : {"\n", "\r\n", "  \t", "\n\n", ""}) {
    writeText(dir.path() / "control-token", std::string(content) + std::string(kToken) +
                                                std::string(content));
    auto token = ReadControlToken(dir.text());
    ASSERT_TRUE(token) << token.error().text();
    EXPECT_EQ(*token, kToken);
  }
}

TEST(ReadControlToken, MissingFileMeansNotStarted) {
  TempDir dir;
  auto token = ReadControlToken(dir.text());
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().text(), kNotStartedText);
  EXPECT_TRUE(is(token.error(), kNotStarted));
}

TEST(ReadControlToken, OtherReadErrorsAreWrapped) {
  TempDir dir;
  // A directory under the token's name exists but cannot be read as a file, so the failure is
  // neither "not started" nor dependent on the user running the test.
  std::filesystem::create_directory(dir.path() / "control-token");
  auto token = ReadControlToken(dir.text());
  ASSERT_FALSE(token);
  // Reading a directory is refused as "access denied" on Windows and as "is a directory" here;
  // the first is the no-access message, the second a wrapped read error.
  const std::string& text = token.error().text();
  EXPECT_TRUE(text.starts_with("read control token: ") || text.starts_with("no access to ")) << text;
}

TEST(ReadControlToken, EmptyDirectoryMeansTheDefaultDirectory) {
  TempDir dir;
  ScopedEnv env("VELON_COMPANION_CONFIG_DIR", dir.text());
  writeText(dir.path() / "control-token", std::string(kToken) + "\n");
  EXPECT_EQ(ReadControlToken("").value(), kToken);
}

TEST(ReadControlToken, UnresolvableDefaultDirectoryIsReturned) {
  TempDir root;
  // Every source of a default has to go: the system directory points at a path that was never
  // created, and the variables for the configured and user directories are unset.
  ScopedSystemDirectory system(root.text("absent"));
  ScopedEnv configDir("VELON_COMPANION_CONFIG_DIR", std::nullopt);
  ScopedEnv noAppData("AppData", std::nullopt);
  ScopedEnv noXdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv noHome("HOME", std::nullopt);
  auto token = ReadControlToken("");
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().text().starts_with("resolve config directory: "));
}

TEST(ControlTokenReadError, MapsTheCause) {
  const std::string dir = "/some/dir";
  const std::string noAccess =
      "no access to Velon Companion's settings in /some/dir; ask an administrator to run this, "
      "or to add you to the Velon Companion Users group";
  struct Case {
    Error cause;
    std::string expected;
  };
  const Case cases[] = {
      {Error::fromErrno(EACCES, "open x"), noAccess},
      {Error::fromWin32(5, "open x"), noAccess},  // ERROR_ACCESS_DENIED
      {Error::wrap(Error::fromErrno(EACCES), "deeper"), noAccess},
      {Error::fromErrno(ENOENT, "open x"), std::string(kNotStartedText)},
      {Error::fromWin32(2, "open x"), std::string(kNotStartedText)},  // ERROR_FILE_NOT_FOUND
      {Error("disk on fire"), "read control token: disk on fire"},
  };
  // Access denied and not found are recognised from errno values and Win32 codes alike, and
  // through a wrapping error too. A cause with neither keeps its own text behind a prefix.
  for (const Case& c : cases) {
    EXPECT_EQ(controlTokenReadError(dir, c.cause).text(), c.expected) << c.cause.text();
  }
  Error other = controlTokenReadError(dir, Error::fromErrno(EIO, "read x"));
  EXPECT_TRUE(hasErrno(other, EIO)) << "the cause stays attached";
}

}  // namespace
}  // namespace velon::state
