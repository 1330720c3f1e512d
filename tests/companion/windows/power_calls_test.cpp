// The real Windows calls under the power actions, as far as they are harmless: the privilege
// steps, the console session and its user token, and starting a process in that session (with a
// command that does nothing). SetSuspendState and the lock itself are never called here.
#include <gtest/gtest.h>

#include "companion/power.h"
#include "platform/power_calls.h"

namespace velon::companion {
namespace {

TEST(WindowsPowerCalls, ShutdownPrivilegeCanBeEnabled) {
  auto enabled = enableShutdownPrivilege(platform::systemPowerCalls());
  EXPECT_TRUE(enabled) << enabled.error().text();
}

TEST(WindowsPowerCalls, UnknownPrivilegeLookupFailsWithTheSystemError) {
  auto luid = platform::systemPowerCalls().lookupPrivilege("SeNoSuchVelonPrivilege");
  ASSERT_FALSE(luid);
  EXPECT_TRUE(luid.error().code().has_value());
}

TEST(WindowsPowerCalls, ConsoleSessionTokenAndAProcessStartedInIt) {
  platform::PowerCalls calls = platform::systemPowerCalls();
  std::uint32_t session = calls.activeConsoleSession();
  if (session == platform::kNoConsoleSession) GTEST_SKIP() << "nobody is signed in at the console here";
  auto token = calls.sessionUserToken(session);
  if (!token) {
    // Asking for a session's token needs the local system account; a test runs as a user.
    GTEST_SKIP() << "no user token for session " << session << " here: " << token.error().text();
  }
  auto started = calls.startProcessAsUser(*token, "cmd.exe /c exit 0", kInteractiveDesktop);
  EXPECT_TRUE(started) << started.error().text();
}

}  // namespace
}  // namespace velon::companion
