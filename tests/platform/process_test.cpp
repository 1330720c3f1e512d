/*
 * Runs real programs through runProcess and checks what comes back: the collected output, the exit
 * status, the timeout flag or a failure to start. The commands are chosen per platform at the top,
 * so the same tests work with cmd and with sh. The last test only inspects the command line built
 * for the system's ping and runs nothing.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include "platform/system_ping.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <unistd.h>

#include "base/os_handles.h"
#endif

namespace velon::platform {
namespace {

using namespace std::chrono_literals;

#ifdef _WIN32
const std::string kShell = "cmd";
const std::vector<std::string> kOutputAndExit3 = {"/c", "echo out& echo err 1>&2& exit 3"};
const std::string kSlowProgram = "ping";
// Twenty requests go out about a second apart, so the program far outlasts the 300 ms deadline of
// the test using it.
const std::vector<std::string> kSlowArgs = {"-n", "20", "127.0.0.1"};
#else
const std::string kShell = "sh";
const std::vector<std::string> kOutputAndExit3 = {"-c", "echo out; echo err >&2; exit 3"};
const std::string kSlowProgram = "sh";
const std::vector<std::string> kSlowArgs = {"-c", "sleep 20; echo never"};
#endif

TEST(RunProcess, CollectsBothOutputsAndTheExitStatus) {
  auto result = runProcess(kShell, kOutputAndExit3, 30s);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_FALSE(result->timedOut);
  EXPECT_EQ(result->exitCode, 3);
  EXPECT_NE(result->output.find("out"), std::string::npos) << result->output;
  EXPECT_NE(result->output.find("err"), std::string::npos) << result->output;
}

TEST(RunProcess, OutputOnlyLeavesStandardErrorOut) {
  auto result = runProcess(kShell, kOutputAndExit3, 30s, Collect::OutputOnly);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->exitCode, 3);
  EXPECT_NE(result->output.find("out"), std::string::npos) << result->output;
  EXPECT_EQ(result->output.find("err"), std::string::npos) << result->output;
}

// A program that can't be started gives an error, whereas a nonzero exit or a timeout still gives
// a result with its fields filled in.
TEST(RunProcess, MissingProgramIsAFailureThatSaysSo) {
  auto result = runProcess("velon-no-such-program", {});
  ASSERT_FALSE(result);
  EXPECT_TRUE(isNotExist(result.error())) << result.error().text();
}

TEST(RunProcess, KillsAtTheDeadline) {
  auto started = std::chrono::steady_clock::now();
  auto result = runProcess(kSlowProgram, kSlowArgs, 300ms);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(result->timedOut);
  // With sh, the sleep is a child that inherits the output pipe. Killing sh alone and then reading
  // to the end of output would take the full 20 s and break this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(result->output.find("never"), std::string::npos);
}

#ifndef _WIN32
// A descriptor made without close-on-exec (by a library, or before a thread set the flag)
// must not reach the program: it would hold our port or connection for as long as the program,
// or anything it leaves running, lives. The program lists what it has.
TEST(RunProcess, TheProgramGetsOnlyTheThreeStandardDescriptors) {
  // Neither the socket nor the pipe is opened with close-on-exec, so a leaked one would be listed
  // as a number above 2.
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM, 0));
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
  ASSERT_TRUE(socket.valid());
  for (Collect collect : {Collect::OutputAndError, Collect::OutputOnly}) {
    auto listed = runProcess("sh", {"-c", "ls /proc/$$/fd"}, 30s, collect);
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_EQ(listed->exitCode, 0) << listed->output;
    EXPECT_EQ(listed->output, "0\n1\n2\n");
  }
}
#endif

TEST(SystemPingCall, OneRequestWaitingTenSeconds) {
  ProgramCall call = systemPingCall("10.0.0.9");
  EXPECT_EQ(call.program, "ping");
#ifdef _WIN32
  // Windows counts this wait in milliseconds and Linux in seconds, so 10000 and 10 are the same
  // ten seconds.
  EXPECT_EQ(call.args, (std::vector<std::string>{"-n", "1", "-w", "10000", "10.0.0.9"}));
#else
  EXPECT_EQ(call.args, (std::vector<std::string>{"-c", "1", "-W", "10", "10.0.0.9"}));
#endif
}

}  // namespace
}  // namespace velon::platform
