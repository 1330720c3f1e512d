/*
 * Checks that waiting for a session lock ends by notification, timeout or cancellation, and that
 * the process-wide count of waiters returns to zero each time.
 */
#include "companion/session_lock.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace velon::companion {
namespace {

using namespace std::chrono_literals;

// Polls up to 500 times, 2 ms apart, so at least a second passes before a missing waiter fails the
// check.
void waitForWaiters(std::size_t n) {
  for (int i = 0; i < 500 && SessionLockWaiters() < n; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(SessionLockWaiters(), n);
}

TEST(WaitForSessionLock, EndedContextReturnsFalseAtOnce) {
  Context ctx = Context::background().withCancel();
  ctx.cancel();
  EXPECT_FALSE(WaitForSessionLock(ctx));
  EXPECT_EQ(SessionLockWaiters(), 0u);
}

TEST(WaitForSessionLock, NotificationReachesEveryWaiterAndEmptiesTheRegistry) {
  Context ctx = Context::background().withTimeout(20s);
  auto a = std::async(std::launch::async, [&] { return WaitForSessionLock(ctx); });
  auto b = std::async(std::launch::async, [&] { return WaitForSessionLock(ctx); });
  // Both threads must be registered first; a waiter arriving after the notification would miss it
  // and sit out its 20 s.
  waitForWaiters(2);
  EXPECT_EQ(NotifySessionLocked(), 2u);
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_EQ(SessionLockWaiters(), 0u);
  EXPECT_EQ(NotifySessionLocked(), 0u);
}

TEST(WaitForSessionLock, TimedOutWaiterLeavesTheRegistry) {
  Context ctx = Context::background().withTimeout(50ms);
  EXPECT_FALSE(WaitForSessionLock(ctx));
  EXPECT_EQ(SessionLockWaiters(), 0u);
  // A notification afterwards reaches nobody.
  EXPECT_EQ(NotifySessionLocked(), 0u);
}

}  // namespace
}  // namespace velon::companion
