#include "tunnelnet/derp/reconnect_schedule.h"

#include <gtest/gtest.h>

#include <vector>

namespace velon::tunnelnet::derp {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// One connection that ended, and how long after the previous one it ended.
struct Ended {
  std::optional<Clock::duration> upFor;
  std::optional<RestartingMessage> notice = std::nullopt;
  milliseconds after = 0ms;
};

const std::optional<Clock::duration> kNever;

ReconnectTiming timing() {
  return {.fastInterval = 250ms, .lossWindow = 10s, .backoffMin = 1s, .backoffMax = 8s, .stableAfter = 10s,
          .noticeAfter = 1s};
}

std::vector<milliseconds> waitsFor(const std::vector<Ended>& ended, double jitter = 0) {
  ReconnectSchedule schedule(timing(), [jitter] { return jitter; });
  auto now = Clock::time_point{} + 1h;
  std::vector<milliseconds> waits;
  for (const Ended& e : ended) {
    now += e.after;
    milliseconds wait = schedule.next(e.upFor, e.notice, now);
    waits.push_back(wait);
    now += wait;
  }
  return waits;
}

TEST(ReconnectSchedule, WaitsFollowWhatTheConnectionsDid) {
  struct Case {
    const char* name;
    std::vector<Ended> ended;
    std::vector<milliseconds> waits;
  };
  const RestartingMessage restartSoon{.reconnectInMs = 100, .tryForMs = 1'000};
  const RestartingMessage noHints{.reconnectInMs = 0, .tryForMs = 0};
  const Case cases[] = {
      {"login keeps failing", {{kNever}, {kNever}, {kNever}, {kNever}, {kNever}, {kNever}},
       {1s, 2s, 4s, 8s, 8s, 8s}},
      {"logged in but dropped at once", {{10ms}, {10ms}, {10ms}, {10ms}}, {1s, 2s, 4s, 8s}},
      {"a lost connection that had been up: at once, then fast for the loss window, then doubling",
       {{60s}, {kNever, {}, 2s}, {kNever, {}, 5s}, {kNever, {}, 5s}, {kNever}},
       {0ms, 250ms, 250ms, 1s, 2s}},
      {"a connection that stayed up starts the fast window again",
       {{kNever}, {kNever}, {kNever}, {60s}, {kNever}}, {1s, 2s, 4s, 0ms, 250ms}},
      {"a restart notice: at once, its shorter spacing, for its try-for time",
       {{2s, restartSoon}, {kNever}, {kNever, {}, 800ms}, {kNever, {}, 200ms}},
       {0ms, 100ms, 100ms, 1s}},
      {"a restart notice without hints: at once, then the loss window", {{2s, noHints}, {kNever}}, {0ms, 250ms}},
      {"a restart notice right after the login earns nothing", {{10ms}, {10ms, restartSoon}}, {1s, 2s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(waitsFor(c.ended), c.waits);
  }
}

TEST(ReconnectSchedule, TheFastSpacingVariesByAFifthAndNeverReachesZero) {
  EXPECT_EQ(waitsFor({{60s}, {kNever}}, 1.0), (std::vector<milliseconds>{0ms, 300ms}));
  EXPECT_EQ(waitsFor({{60s}, {kNever}}, -1.0), (std::vector<milliseconds>{0ms, 200ms}));
  EXPECT_EQ(waitsFor({{60s}, {kNever}}, 7.0), (std::vector<milliseconds>{0ms, 300ms})) << "jitter is clamped";

  ReconnectSchedule tiny({.fastInterval = 0ms, .backoffMin = 0ms, .backoffMax = 0ms, .stableAfter = 0ms},
                         [] { return -1.0; });
  auto now = Clock::time_point{};
  EXPECT_EQ(tiny.next(1h, std::nullopt, now), 0ms);
  EXPECT_GT(tiny.next(kNever, std::nullopt, now), 0ms);
  EXPECT_GT(tiny.next(kNever, std::nullopt, now + 1h), 0ms);
}

TEST(ReconnectSchedule, ANoticeCannotAskForFasterThanTheFloorOrLongerThanTheCap) {
  ReconnectSchedule schedule(timing(), [] { return 0.0; });
  auto now = Clock::time_point{} + 1h;
  RestartingMessage greedy{.reconnectInMs = 1, .tryForMs = 100'000'000};
  EXPECT_EQ(schedule.next(2s, greedy, now), 0ms);
  EXPECT_EQ(schedule.next(kNever, std::nullopt, now), kShortestRetrySpacing);
  EXPECT_EQ(schedule.next(kNever, std::nullopt, now + kLongestTryFor - 1ms), kShortestRetrySpacing);
  EXPECT_EQ(schedule.next(kNever, std::nullopt, now + kLongestTryFor), 1s);
}

TEST(ReconnectSchedule, AttemptsIntoASilentOrAbsentNetworkDoNotBackOff) {
  // However long the outage, the next attempt after the network's return is moments away.
  ReconnectSchedule schedule(timing(), [] { return 0.0; });
  auto now = Clock::time_point{} + 1h;
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(schedule.next(kNever, std::nullopt, now, AttemptFailure::Silent), 250ms);
    EXPECT_EQ(schedule.next(kNever, std::nullopt, now, AttemptFailure::NoRoute), 1s);
    now += 1min;
  }
  // An attempt that reached the relay doubles as ever.
  EXPECT_EQ(schedule.next(kNever, std::nullopt, now, AttemptFailure::Reached), 1s);
  EXPECT_EQ(schedule.next(kNever, std::nullopt, now, AttemptFailure::Reached), 2s);
}

TEST(ReconnectSchedule, AnUrgentCheckOpensTheFastWindowAgain) {
  ReconnectSchedule schedule(timing(), [] { return 0.0; });
  auto now = Clock::time_point{} + 1h;
  for (milliseconds want : {1s, 2s, 4s}) EXPECT_EQ(schedule.next(kNever, std::nullopt, now), want);
  schedule.urgent(now);
  EXPECT_EQ(schedule.next(kNever, std::nullopt, now), 250ms);
  EXPECT_EQ(schedule.next(kNever, std::nullopt, now + 10s), 1s) << "the window has closed; doubling starts over";
}

}  // namespace
}  // namespace velon::tunnelnet::derp
