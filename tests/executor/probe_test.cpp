/*
 * Runs runEchoProbe against a scripted socket on the real clock, so the tests take real time and
 * compare times with some slack. The script records each send and either replies, fails or stays
 * silent until the deadline; the tests then judge the outcome together with the number and timing
 * of the sends.
 */
#include "executor/probe.h"

#include <gtest/gtest.h>

#include <thread>

namespace velon::executor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Answers request number answerAt (if any) with the given round trip; otherwise waits out
// every deadline. Records when each request was sent.
class ScriptedEcho : public platform::EchoSocket {
 public:
  std::optional<int> answerAt;
  std::chrono::nanoseconds roundTrip = 1900us;
  std::optional<Error> sendError;
  std::optional<Error> receiveError;
  std::vector<Clock::time_point> sends;
  std::vector<Clock::time_point> replyBy;
  // Sequence number of the last request not yet answered; -1, which no 16-bit sequence can equal,
  // means none.
  int pending = -1;

  Status send(std::uint16_t sequence, Clock::time_point until) override {
    // Recorded before the error check, so failed sends are counted too.
    sends.push_back(Clock::now());
    replyBy.push_back(until);
    pending = sequence;
    if (sendError) return fail(*sendError);
    return {};
  }
  Result<std::optional<platform::EchoReply>> receive(Clock::time_point deadline) override {
    if (receiveError) return fail(*receiveError);
    if (answerAt && pending == *answerAt) {
      pending = -1;
      return std::optional(platform::EchoReply{static_cast<std::uint16_t>(*answerAt), roundTrip});
    }
    // Waits as a silent network would; the empty result then means that no reply came, not that
    // receiving failed.
    std::this_thread::sleep_until(deadline);
    return std::optional<platform::EchoReply>();
  }
};

// At most ten requests, 20 ms apart, within 200 ms overall.
const ProbeLimits kFast{10, 20ms, 200ms};

TEST(RunEchoProbe, StopsAtTheFirstReplyWithTruncatedMilliseconds) {
  ScriptedEcho echo;
  echo.answerAt = 2;
  auto outcome = runEchoProbe(echo, kFast);
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_TRUE(outcome->awake);
  // 1900 us is 1.9 ms and is cut to 1, where rounding would give 2. Sequences start at 0, so
  // answering number 2 takes three sends.
  EXPECT_EQ(outcome->responseTimeMs, 1);
  EXPECT_EQ(echo.sends.size(), 3u);
}

TEST(RunEchoProbe, SilentTargetGetsEveryRequestAtTheIntervalWithinTheLimit) {
  ScriptedEcho echo;
  auto started = Clock::now();
  auto outcome = runEchoProbe(echo, kFast);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->awake);
  EXPECT_FALSE(outcome->responseTimeMs);
  ASSERT_EQ(echo.sends.size(), 10u);
  // Request i goes out on the schedule, i intervals after the first (never early).
  for (std::size_t i = 1; i < echo.sends.size(); ++i) {
    EXPECT_GE(echo.sends[i] - echo.sends[0], static_cast<int>(i) * 20ms - 5ms) << i;
  }
  // Each may be answered until the overall limit, not only within its own interval.
  for (std::size_t i = 0; i < echo.replyBy.size(); ++i) {
    EXPECT_EQ(echo.replyBy[i], echo.replyBy[0]) << i;
  }
  EXPECT_GE(echo.replyBy[0] - started, 200ms);
  // Together with the line above, this places the start of the 200 ms between the call and the
  // first send.
  EXPECT_LE(echo.replyBy[0] - echo.sends[0], 200ms);
  EXPECT_GE(Clock::now() - started, 190ms);  // Windows timers may end a little early
}

TEST(RunEchoProbe, OverallLimitCutsTheRequestsShort) {
  ScriptedEcho echo;
  auto outcome = runEchoProbe(echo, ProbeLimits{10, 50ms, 120ms});
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->awake);
  // A fourth would be due at 150 ms, past the 120 ms limit.
  EXPECT_EQ(echo.sends.size(), 3u);  // at 0, 50 and 100 ms
}

TEST(RunEchoProbe, UnreachableSendsCountAsLostOtherFailuresEndTheRun) {
#ifdef _WIN32
  Error unreachable = Error::fromWsa(10065, "sendto");
  Error refused = Error::fromWsa(10013, "sendto");
#else
  Error unreachable = Error::fromErrno(EHOSTUNREACH, "sendto");
  Error refused = Error::fromErrno(EPERM, "sendto");
#endif
  ScriptedEcho lost;
  lost.sendError = unreachable;
  auto outcome = runEchoProbe(lost, ProbeLimits{3, 10ms, 100ms});
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_FALSE(outcome->awake);
  EXPECT_EQ(lost.sends.size(), 3u);

  ScriptedEcho broken;
  broken.sendError = refused;
  EXPECT_FALSE(runEchoProbe(broken, kFast));
  // The first such failure ends the run; nothing is retried.
  EXPECT_EQ(broken.sends.size(), 1u);

  ScriptedEcho deaf;
  deaf.receiveError = Error("socket closed");
  EXPECT_FALSE(runEchoProbe(deaf, kFast));
}

}  // namespace
}  // namespace velon::executor
