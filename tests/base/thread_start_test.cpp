#include "base/thread_start.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "base/task_group.h"
#include "support/thread_limit.h"

namespace velon {
namespace {

TEST(TryStartThread, TurnsTheSystemsRefusalIntoAnError) {
  testsupport::ThreadLimit limit;
  limit.setReached(true);
  auto held = std::make_shared<int>(1);
  auto refused = tryStartThread(limit.starter(), [held] {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("start thread: "), std::string::npos) << refused.error().text();
  EXPECT_EQ(held.use_count(), 1) << "the body was kept";

  limit.setReached(false);
  std::atomic<bool> ran{false};
  auto started = tryStartThread(limit.starter(), [&] { ran = true; });
  ASSERT_TRUE(started);
  started->join();
  EXPECT_TRUE(ran);
}

// Short threads, each started once the one before has done its work and while that one is still
// exiting, as lookups are. Each body must run exactly once: a thread detached after its body had
// returned once handed its bookkeeping to the next new thread while still exiting, and that thread
// then ran with it corrupted (another thread's body, or none).
TEST(TryStartDetached, EachOfManyShortThreadsRunsItsOwnBodyOnce) {
  constexpr int kThreads = 2000;
  struct Shared {
    std::vector<std::atomic<int>> runs = std::vector<std::atomic<int>>(kThreads);
    std::mutex mutex;
    std::condition_variable cv;
    int finished = 0;
  };
  auto shared = std::make_shared<Shared>();
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(tryStartDetached([shared, i] {
      ++shared->runs[i];
      std::lock_guard lock(shared->mutex);
      ++shared->finished;
      shared->cv.notify_all();
    }));
    std::unique_lock lock(shared->mutex);
    ASSERT_TRUE(shared->cv.wait_for(lock, std::chrono::seconds(10), [&] { return shared->finished > i; }))
        << "thread " << i << " never ran its body";
  }
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(shared->runs[i], 1) << "body " << i;
}

TEST(TaskGroup, ATaskWithoutAThreadIsDroppedAndTheGroupGoesOn) {
  testsupport::ThreadLimit limit;
  TaskGroup tasks(limit.starter());
  limit.setReached(true);
  auto connection = std::make_shared<int>(1);  // stands for a socket the task would own
  std::atomic<bool> ran{false};
  EXPECT_FALSE(tasks.spawn([connection, &ran] { ran = true; }));
  EXPECT_EQ(connection.use_count(), 1) << "the refused task still holds what it captured";

  limit.setReached(false);
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(tasks.spawn([&] { ++done; }));
  tasks.wait();
  EXPECT_EQ(done, 3);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace velon
