/*
 * Runs each task on its own thread and joins finished threads at the next spawn, so the list
 * doesn't keep every task ever started.
 */
#include "companion/task_group.h"

namespace velon::companion {

void TaskGroup::spawn(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  reapLocked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::thread([task = std::move(task), done] {
                          task();
                          done->store(true);
                        }),
                        done});
}

void TaskGroup::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // Set once the task has returned, so the join under the mutex is brief.
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskGroup::wait() {
  std::list<Task> all;
  {
    std::lock_guard lock(mutex_);
    all.swap(tasks_);
  }
  // Joined outside the mutex, so a running task can still spawn.
  for (Task& t : all) t.thread.join();
}

}  // namespace velon::companion
