#pragma once
// Tasks run once on one timer thread after a delay (the disconnects that follow an unpair or a
// change of keys). One thread for all of them, however many a busy phone schedules, started
// with the first task.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/thread_start.h"

namespace velon::tunnel {

// Tasks waiting at once; phones schedule them, so there is a ceiling.
inline constexpr std::size_t kMaxDelayedTasks = 1024;

class DelayedTasks {
 public:
  using Clock = std::chrono::steady_clock;

  explicit DelayedTasks(ThreadStarter start = {}, std::size_t limit = kMaxDelayedTasks);
  // Stops: tasks not yet due are dropped; a running one is waited for.
  ~DelayedTasks();
  DelayedTasks(const DelayedTasks&) = delete;
  DelayedTasks& operator=(const DelayedTasks&) = delete;

  // False when the task will not run: stopped, `limit` tasks already waiting, or no timer
  // thread could be started (the next call tries again).
  bool after(Clock::duration delay, std::function<void()> task);
  void stop();

 private:
  void loop();

  const ThreadStarter start_;
  const std::size_t limit_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::multimap<Clock::time_point, std::function<void()>> due_;
  std::thread thread_;  // set under mu_, joined by stop()
};

}  // namespace velon::tunnel
