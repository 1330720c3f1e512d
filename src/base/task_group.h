#pragma once
// Threads started for single requests, all joined before their owner goes away.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace velon {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { wait(); }

  // False when no thread could be started (the task did not run).
  bool spawn(std::function<void()> task);
  // Joins every task started so far.
  void wait();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reapLocked();
  std::mutex mutex_;
  std::list<Task> tasks_;
};

}  // namespace velon
