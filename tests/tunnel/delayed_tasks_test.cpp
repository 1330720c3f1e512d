#include "tunnel/delayed_tasks.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/thread_limit.h"

namespace velon::tunnel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Ran {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::pair<std::string, Clock::time_point>> tasks;

  std::function<void()> task(std::string name) {
    return [this, name] {
      std::lock_guard lock(mu);
      tasks.emplace_back(name, Clock::now());
      changed.notify_all();
    };
  }
  bool waitFor(std::size_t n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 5s, [&] { return tasks.size() >= n; });
  }
};

TEST(DelayedTasks, RunInTheOrderTheyFallDueAndNotBefore) {
  Ran ran;
  DelayedTasks tasks;
  auto scheduled = Clock::now();
  tasks.after(300ms, ran.task("late"));
  tasks.after(100ms, ran.task("early"));  // due before the one the timer thread is waiting for
  ASSERT_TRUE(ran.waitFor(2));
  std::lock_guard lock(ran.mu);
  ASSERT_EQ(ran.tasks[0].first, "early");
  ASSERT_EQ(ran.tasks[1].first, "late");
  EXPECT_GE(ran.tasks[0].second - scheduled, 100ms - 2ms);  // Windows timers may end a little early
  EXPECT_LT(ran.tasks[0].second - scheduled, 280ms);
  EXPECT_GE(ran.tasks[1].second - scheduled, 300ms - 2ms);
}

TEST(DelayedTasks, StoppingDropsWhatIsNotDueYet) {
  Ran ran;
  {
    DelayedTasks tasks;
    tasks.after(0ms, ran.task("now"));
    ASSERT_TRUE(ran.waitFor(1));
    tasks.after(200ms, ran.task("later"));
  }
  std::this_thread::sleep_for(300ms);
  std::lock_guard lock(ran.mu);
  EXPECT_EQ(ran.tasks.size(), 1u);
}

// A phone's unpair schedules one: with no thread to be had or too many waiting, that task is
// refused and the timer goes on with the others.
TEST(DelayedTasks, ATaskThatCannotBeScheduledIsRefusedAlone) {
  testsupport::ThreadLimit limit;
  Ran ran;
  DelayedTasks tasks(limit.starter(), 2);
  limit.setReached(true);
  EXPECT_FALSE(tasks.after(0ms, ran.task("no thread")));
  limit.setReached(false);
  EXPECT_TRUE(tasks.after(1h, ran.task("waits")));
  EXPECT_TRUE(tasks.after(0ms, ran.task("now")));
  ASSERT_TRUE(ran.waitFor(1));
  EXPECT_TRUE(tasks.after(1h, ran.task("waits too")));
  EXPECT_FALSE(tasks.after(0ms, ran.task("one too many")));
  tasks.stop();
  EXPECT_FALSE(tasks.after(0ms, ran.task("stopped")));
  std::lock_guard lock(ran.mu);
  ASSERT_EQ(ran.tasks.size(), 1u);
  EXPECT_EQ(ran.tasks[0].first, "now");
  EXPECT_EQ(limit.started(), 1);
}

}  // namespace
}  // namespace velon::tunnel
