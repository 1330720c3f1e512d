#include "tunnelnet/wireguard/replay_window.h"

#include <gtest/gtest.h>

namespace velon::tunnelnet::wireguard {
namespace {

TEST(ReplayWindow, AcceptsEachCounterOnceInAnyOrderWithinTheWindow) {
  ReplayWindow w;
  EXPECT_TRUE(w.accept(0));
  EXPECT_FALSE(w.accept(0));
  EXPECT_TRUE(w.accept(5));
  EXPECT_TRUE(w.accept(3));  // late but inside
  EXPECT_FALSE(w.accept(3));
  EXPECT_TRUE(w.accept(4));
  EXPECT_TRUE(w.accept(1));
  EXPECT_FALSE(w.accept(5));
  EXPECT_TRUE(w.fresh(2));
  EXPECT_FALSE(w.fresh(4));
  EXPECT_TRUE(w.accept(2));
}

TEST(ReplayWindow, RefusesCountersThatFellOutOfTheWindow) {
  ReplayWindow w;
  const std::uint64_t top = 10'000;
  ASSERT_TRUE(w.accept(top));
  EXPECT_GE(ReplayWindow::kWindow, 2048u);
  EXPECT_TRUE(w.fresh(top - ReplayWindow::kWindow + 1));
  EXPECT_FALSE(w.fresh(top - ReplayWindow::kWindow));
  EXPECT_FALSE(w.accept(0));
  EXPECT_TRUE(w.accept(top - 2048));
  EXPECT_FALSE(w.accept(top - 2048));
}

TEST(ReplayWindow, SlidingForwardForgetsOnlyWhatLeftTheWindow) {
  ReplayWindow w;
  // Mark every counter up to 5000, then jump; the marks still inside must survive the slide
  // and the blocks reused for new counters must come back empty.
  for (std::uint64_t c = 0; c <= 5000; ++c) ASSERT_TRUE(w.accept(c)) << c;
  ASSERT_TRUE(w.accept(5000 + 1000));
  for (std::uint64_t c = 6000 - ReplayWindow::kWindow + 1; c <= 5000; ++c) EXPECT_FALSE(w.fresh(c)) << c;
  for (std::uint64_t c = 5001; c < 6000; ++c) EXPECT_TRUE(w.fresh(c)) << c;
  // A jump past the whole window clears everything.
  ASSERT_TRUE(w.accept(1'000'000));
  for (std::uint64_t c = 1'000'000 - 64 * 3; c < 1'000'000; ++c) EXPECT_TRUE(w.fresh(c)) << c;
  EXPECT_FALSE(w.fresh(6000));
}

TEST(ReplayWindow, HandlesTheLargestCounters) {
  ReplayWindow w;
  const std::uint64_t huge = ~std::uint64_t{0} - 1;
  EXPECT_TRUE(w.accept(huge));
  EXPECT_FALSE(w.accept(huge));
  EXPECT_TRUE(w.accept(huge - 1));
  EXPECT_TRUE(w.accept(huge + 1));
}

}  // namespace
}  // namespace velon::tunnelnet::wireguard
