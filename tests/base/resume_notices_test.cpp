/*
 * Checks that a notice reaches each live subscriber, that a moved subscription goes on working in
 * its new place, and that ending or overwriting a subscription stops its calls.
 */
#include "base/resume_notices.h"

#include <gtest/gtest.h>

namespace velon {
namespace {

TEST(ResumeNotices, ReachEverySubscriberUntilItsSubscriptionEnds) {
  ResumeNotices notices;
  int first = 0, second = 0;
  auto a = notices.subscribe([&] { ++first; });
  {
    auto b = notices.subscribe([&] { ++second; });
    notices.resumed();
  }
  notices.resumed();
  ResumeNotices::Subscription moved = std::move(a);
  notices.resumed();
  moved = ResumeNotices::Subscription();
  notices.resumed();
  EXPECT_EQ(first, 3);
  EXPECT_EQ(second, 1);
}

}  // namespace
}  // namespace velon
