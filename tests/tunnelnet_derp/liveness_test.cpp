#include "tunnelnet/derp/liveness.h"

#include <gtest/gtest.h>

namespace velon::tunnelnet::derp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const PingData kFirst{1, 1, 1, 1, 1, 1, 1, 1};
const PingData kOther{2, 2, 2, 2, 2, 2, 2, 2};

class LivenessTest : public ::testing::Test {
 protected:
  Clock::time_point at(std::chrono::milliseconds offset) const { return start_ + offset; }
  Clock::time_point start_ = Clock::time_point{} + 1h;
  Liveness live_{15s, 5s, start_};
};

TEST_F(LivenessTest, AQuietConnectionIsPingedAfterTheIdleTimeAndIsDeadWithoutAnAnswer) {
  auto step = live_.poll(at(1s));
  EXPECT_FALSE(step.sendPing || step.dead);
  EXPECT_EQ(step.nextPoll, at(15s));

  step = live_.poll(at(15s));
  ASSERT_TRUE(step.sendPing);
  live_.pingSent(kFirst, at(15s));
  EXPECT_TRUE(live_.probing());
  step = live_.poll(at(19s));
  EXPECT_FALSE(step.sendPing || step.dead);
  EXPECT_EQ(step.nextPoll, at(20s));
  EXPECT_TRUE(live_.poll(at(20s)).dead) << "silent 15 s, then no answer for 5 s: noticed at 20 s";
}

TEST_F(LivenessTest, TheRightPongOrTrafficKeepsItAlive) {
  ASSERT_TRUE(live_.poll(at(15s)).sendPing);
  live_.pingSent(kFirst, at(15s));
  EXPECT_FALSE(live_.pong(kOther, at(16s)));
  EXPECT_TRUE(live_.probing()) << "a pong with other data answers nothing";
  // Traffic still arriving holds the verdict off: the pong may be queued behind it.
  live_.received(at(19s));
  EXPECT_FALSE(live_.poll(at(21s)).dead);
  EXPECT_TRUE(live_.poll(at(24s)).dead);

  Liveness answered(15s, 5s, start_);
  ASSERT_TRUE(answered.poll(at(15s)).sendPing);
  answered.pingSent(kFirst, at(15s));
  EXPECT_TRUE(answered.pong(kFirst, at(15100ms)));
  EXPECT_FALSE(answered.probing());
  auto step = answered.poll(at(16s));
  EXPECT_FALSE(step.sendPing || step.dead);
  EXPECT_EQ(step.nextPoll, at(30100ms)) << "the next ping 15 s after the answer";
  // A repeated answer is traffic like any other, not the answer to a ping.
  EXPECT_FALSE(answered.pong(kFirst, at(17s))) << "the same answer again answers nothing";
  EXPECT_EQ(answered.poll(at(17s)).nextPoll, at(32s));
}

TEST_F(LivenessTest, TrafficPutsTheIdlePingOff) {
  live_.received(at(10s));
  EXPECT_FALSE(live_.poll(at(15s)).sendPing);
  EXPECT_TRUE(live_.poll(at(25s)).sendPing);
}

TEST_F(LivenessTest, ACheckAskedForPingsAtOnce) {
  live_.received(at(1s));
  live_.checkNow();
  auto step = live_.poll(at(2s));
  ASSERT_TRUE(step.sendPing);
  live_.pingSent(kFirst, at(2s));
  EXPECT_TRUE(live_.poll(at(7s)).dead);
  EXPECT_FALSE(Liveness(15s, 5s, start_).poll(at(2s)).sendPing) << "no check asked for: no ping yet";
}

}  // namespace
}  // namespace velon::tunnelnet::derp
