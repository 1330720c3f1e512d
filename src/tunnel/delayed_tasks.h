#pragma once
// Tasks run once on one timer thread after a delay (the disconnects that follow an unpair or a
// change of keys). One thread for all of them, however many a busy phone schedules.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace velon::tunnel {

class DelayedTasks {
 public:
  using Clock = std::chrono::steady_clock;

  DelayedTasks();
  // Stops: tasks not yet due are dropped; a running one is waited for.
  ~DelayedTasks();
  DelayedTasks(const DelayedTasks&) = delete;
  DelayedTasks& operator=(const DelayedTasks&) = delete;

  void after(Clock::duration delay, std::function<void()> task);
  void stop();

 private:
  void loop();

  std::mutex mu_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::multimap<Clock::time_point, std::function<void()>> due_;
  std::thread thread_;
};

}  // namespace velon::tunnel
