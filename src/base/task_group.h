#pragma once
// Threads started for single requests, all joined before their owner goes away.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/thread_start.h"

namespace velon {

class TaskGroup {
 public:
  explicit TaskGroup(ThreadStarter start = {}) : start_(std::move(start)) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { wait(); }

  // False when no thread could be started: the task did not run, and what it captured has
  // been released (a connection it held is closed).
  bool spawn(std::function<void()> task);
  // Joins every task started so far.
  void wait();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reapLocked();
  const ThreadStarter start_;
  std::mutex mutex_;
  std::list<Task> tasks_;
};

}  // namespace velon
