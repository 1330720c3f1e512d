#include <gtest/gtest.h>

#include "tunnelnet/netstack/rto.h"

namespace velon::tunnelnet::netstack {
namespace {

using std::chrono::milliseconds;

TEST(RtoEstimator, FollowsRfc6298) {
  RtoEstimator e(milliseconds(1000), milliseconds(200), milliseconds(60000));
  EXPECT_EQ(e.rto(), milliseconds(1000));
  EXPECT_FALSE(e.hasSample());

  // First sample R: SRTT = R, RTTVAR = R/2, RTO = SRTT + 4 RTTVAR.
  e.sample(milliseconds(100));
  EXPECT_EQ(e.smoothedRtt(), milliseconds(100));
  EXPECT_EQ(e.rttVariation(), milliseconds(50));
  EXPECT_EQ(e.rto(), milliseconds(300));

  // Next: RTTVAR = 3/4 RTTVAR + 1/4 |SRTT - R|, SRTT = 7/8 SRTT + 1/8 R.
  e.sample(milliseconds(180));
  EXPECT_EQ(e.rttVariation(), milliseconds(57) + std::chrono::microseconds(500));
  EXPECT_EQ(e.smoothedRtt(), milliseconds(110));
  EXPECT_EQ(e.rto(), milliseconds(340));
}

TEST(RtoEstimator, ClampsAndBacksOff) {
  RtoEstimator e(milliseconds(1000), milliseconds(200), milliseconds(3000));
  e.sample(milliseconds(1));
  EXPECT_EQ(e.rto(), milliseconds(200));  // floor
  e.backoff();
  EXPECT_EQ(e.rto(), milliseconds(400));
  for (int i = 0; i < 10; ++i) e.backoff();
  EXPECT_EQ(e.rto(), milliseconds(3000));  // ceiling
  e.sample(milliseconds(10));               // a fresh sample ends the backoff
  EXPECT_EQ(e.rto(), milliseconds(200));
  e.sample(milliseconds(20000));
  EXPECT_EQ(e.rto(), milliseconds(3000));
}

}  // namespace
}  // namespace velon::tunnelnet::netstack
