#include "tunnelnet/endpoint/handler_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "support/thread_limit.h"

namespace velon::tunnelnet {
namespace {

using namespace std::chrono_literals;

// Jobs that each hold their thread until released. A counter under a lock: std::latch (atomic
// waits of the MinGW library) hung here under Wine.
struct HeldJobs {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool releasedAll = false;

  std::function<void()> job() {
    return [this] {
      {
        std::lock_guard lock(mu);
        ++started;
      }
      cv.notify_all();
      released.wait();
    };
  }
  void releaseAll() {
    if (!std::exchange(releasedAll, true)) release.set_value();
  }
  // On failure the jobs are released, so that the pool can stop.
  ::testing::AssertionResult waitStarted(int n) {
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, 10s, [&] { return started == n; })) return ::testing::AssertionSuccess();
    lock.unlock();
    releaseAll();
    return ::testing::AssertionFailure() << n << " jobs running at once";
  }
};

TEST(HandlerThreads, RunsUpToTheLimitAtOnceAndRefusesMore) {
  HeldJobs held;
  HandlerThreads threads(3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(threads.tryRun(held.job()));
  ASSERT_TRUE(held.waitStarted(3));  // all three at once: each has a thread of its own
  EXPECT_EQ(threads.running(), 3u);
  EXPECT_FALSE(threads.tryRun([] {}));
  held.releaseAll();
  threads.stop();
  EXPECT_EQ(threads.running(), 0u);
}

TEST(HandlerThreads, ReusesALingeringThreadAndStopWaitsForRunningJobs) {
  HandlerThreads threads(4, 10s);
  std::promise<std::thread::id> first;
  ASSERT_TRUE(threads.tryRun([&] { first.set_value(std::this_thread::get_id()); }));
  auto firstId = first.get_future().get();
  // The first thread is now lingering (or about to); the next job may run on it.
  while (threads.running() != 0) std::this_thread::yield();
  std::promise<std::thread::id> second;
  ASSERT_TRUE(threads.tryRun([&] { second.set_value(std::this_thread::get_id()); }));
  EXPECT_EQ(second.get_future().get(), firstId);
  EXPECT_EQ(threads.threads(), 1u);

  std::atomic<bool> finished{false};
  ASSERT_TRUE(threads.tryRun([&] {
    std::this_thread::sleep_for(50ms);
    finished = true;
  }));
  threads.stop();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(threads.tryRun([] {}));
}

TEST(HandlerThreads, IdleThreadsLeaveAfterTheLinger) {
  HandlerThreads threads(2, 1ms);
  std::promise<void> done;
  ASSERT_TRUE(threads.tryRun([&] { done.set_value(); }));
  done.get_future().wait();
  // A later job joins the departed thread and starts a new one.
  std::this_thread::sleep_for(20ms);
  std::promise<void> again;
  ASSERT_TRUE(threads.tryRun([&] { again.set_value(); }));
  again.get_future().wait();
  EXPECT_LE(threads.threads(), 1u);
}

// After a burst, the threads that left are joined as they go: an ended thread that nobody joins
// keeps its stack until the next burst.
TEST(HandlerThreads, ThreadsThatLeaveAfterABurstAreJoined) {
  HeldJobs held;
  bool quiet = false;
  HandlerThreads threads(6, 1ms, ThreadStarter{}, [&] {
    {
      std::lock_guard lock(held.mu);
      quiet = true;
    }
    held.cv.notify_all();
  });
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(threads.tryRun(held.job()));
  ASSERT_TRUE(held.waitStarted(6));
  EXPECT_EQ(threads.threads(), 6u);
  held.releaseAll();
  {
    std::unique_lock lock(held.mu);
    ASSERT_TRUE(held.cv.wait_for(lock, 10s, [&] { return quiet; })) << "the last thread leaving after the burst";
  }
  // The last one to leave cannot join itself; the next job or stop() does.
  EXPECT_LE(threads.threads(), 1u);
  threads.stop();
  EXPECT_EQ(threads.threads(), 0u);
}

// The process at its thread limit (a host holding many connections open, say): the job that
// needs a new thread is refused, and the pool goes on with the next one once threads are free.
TEST(HandlerThreads, AThreadThatCannotStartRefusesThatJobOnly) {
  testsupport::ThreadLimit limit;
  HandlerThreads threads(4, 1ms, limit.starter());
  std::promise<void> first;
  ASSERT_TRUE(threads.tryRun([&] { first.set_value(); }));
  first.get_future().wait();
  // Its thread has left after the linger; the pool joins it on the next call.
  ASSERT_TRUE(limit.waitEnded(1));

  limit.setReached(true);
  std::atomic<bool> refusedRan{false};
  EXPECT_FALSE(threads.tryRun([&] { refusedRan = true; }));
  EXPECT_EQ(limit.refused(), 1);
  EXPECT_EQ(threads.running(), 0u);

  limit.setReached(false);
  std::promise<void> next;
  ASSERT_TRUE(threads.tryRun([&] { next.set_value(); }));
  next.get_future().wait();
  threads.stop();
  EXPECT_FALSE(refusedRan);
}

TEST(HandlerThreads, AHandlerMayDestroyItsOwnPool) {
  auto threads = std::make_unique<HandlerThreads>(2);
  std::promise<void> destroyed;
  std::shared_future<void> waited = destroyed.get_future().share();
  HandlerThreads* raw = threads.get();
  ASSERT_TRUE(raw->tryRun([&threads, &destroyed] {
    threads.reset();  // the pool goes while this job still runs on one of its threads
    destroyed.set_value();
  }));
  waited.wait();
  // The detached thread finishes its bookkeeping on state it still holds (ASan would see it
  // otherwise); a second pool runs as usual meanwhile.
  HandlerThreads other(1);
  std::promise<void> ran;
  ASSERT_TRUE(other.tryRun([&] { ran.set_value(); }));
  ran.get_future().wait();
  other.stop();
  EXPECT_EQ(threads, nullptr);
}

}  // namespace
}  // namespace velon::tunnelnet
