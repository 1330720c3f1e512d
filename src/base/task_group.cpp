#include "base/task_group.h"

#include <system_error>

namespace velon {

bool TaskGroup::spawn(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  reapLocked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    tasks_.push_back(Task{std::thread([task = std::move(task), done] {
                            task();
                            done->store(true);
                          }),
                          done});
  } catch (const std::system_error&) {
    return false;  // out of threads: the caller drops the request
  }
  return true;
}

void TaskGroup::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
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
  for (Task& t : all) t.thread.join();
}

}  // namespace velon
