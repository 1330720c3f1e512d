/*
 * Checks how the end of one context travels to others and to the code waiting on it. Contexts are
 * derived from a background root, then ended by cancel or by a deadline, and the tests look at
 * done, err and the callbacks that ran. A registration's lifetime decides whether its callback may
 * still run, so each one is held in a variable. Where two threads meet, promises fix the order of
 * events.
 */
#include "base/context.h"

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace velon {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndCallbacks) {
  Context root = Context::background();
  Context child = root.withCancel();
  Context grandchild = child.withTimeout(1h);
  std::atomic<int> calls{0};
  auto reg = grandchild.onDone([&] { ++calls; });
  EXPECT_FALSE(grandchild.done());
  root.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_EQ(calls.load(), 1);
  ASSERT_TRUE(grandchild.err());
  EXPECT_TRUE(is(*grandchild.err(), kCanceled));
}

TEST(Context, ChildCancelLeavesParentRunning) {
  Context root = Context::background();
  Context child = root.withCancel();
  child.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_FALSE(root.done());
  EXPECT_FALSE(root.err());
}

TEST(Context, DeadlineEndsContextAndWakesWaiters) {
  Context ctx = Context::background().withTimeout(20ms);
  std::atomic<bool> fired{false};
  auto reg = ctx.onDone([&] { fired = true; });
  // The 10s is only a ceiling that turns a missed wake-up into a failure; the 20ms deadline should
  // end the wait long before.
  EXPECT_TRUE(ctx.waitFor(10s));
  EXPECT_TRUE(fired.load());
  EXPECT_TRUE(is(*ctx.err(), kDeadlineExceeded));
}

TEST(Context, ChildInheritsEarlierDeadline) {
  Context parent = Context::background().withTimeout(1s);
  Context child = parent.withTimeout(1h);
  ASSERT_TRUE(child.deadline());
  EXPECT_EQ(*child.deadline(), *parent.deadline());
}

TEST(Context, RegistrationOnEndedContextRunsAtOnceAndReleasedOneNever) {
  Context ctx = Context::background();
  int calls = 0;
  {
    // reg is destroyed at the closing brace, before the cancel, so calls stays 0.
    auto reg = ctx.onDone([&] { ++calls; });
  }
  ctx.cancel();
  EXPECT_EQ(calls, 0);
  // The context has already ended, so the callback has run by the time onDone returns.
  auto reg = ctx.onDone([&] { ++calls; });
  EXPECT_EQ(calls, 1);
}

TEST(Context, ReleasingWaitsForTheCallbackRunningOnAnotherThread) {
  auto ctx = Context::background().withCancel();
  std::promise<void> started, finish;
  auto finishing = finish.get_future().share();
  std::atomic<bool> callbackDone{false};
  auto registration = std::make_unique<DoneRegistration>(ctx.onDone([&, finishing] {
    started.set_value();
    finishing.wait();
    callbackDone = true;
  }));
  std::thread canceller([&] { ctx.cancel(); });
  started.get_future().wait();
  // The owner of the callback's state lets go while it runs.
  auto released = std::async(std::launch::async, [&] {
    registration.reset();
    return callbackDone.load();
  });
  // Lets the other thread reach reset() while the callback is blocked on finish. Without the pause
  // the callback could end first, and a release that doesn't wait would pass unnoticed.
  std::this_thread::sleep_for(50ms);
  finish.set_value();
  EXPECT_TRUE(released.get()) << "released while the callback still ran";
  canceller.join();

  // A callback may release its own registration without waiting for itself.
  auto other = Context::background().withCancel();
  DoneRegistration self;
  // The callback needs self to exist already, hence the separate declaration.
  self = other.onDone([&] { self.release(); });
  other.cancel();
  EXPECT_TRUE(other.done());
}

TEST(Context, WaitReturnsWhenAnotherThreadCancels) {
  Context ctx = Context::background();
  std::thread t([&] { ctx.cancel(); });
  ctx.wait();
  t.join();
  EXPECT_TRUE(ctx.done());
}

}  // namespace
}  // namespace velon
