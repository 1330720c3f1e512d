#include "base/task_group.h"

namespace velon {

bool TaskGroup::spawn(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  reapLocked();
  // The place in the list first: a running thread that had none could never be joined.
  Task& slot = tasks_.emplace_back();
  slot.done = std::make_shared<std::atomic<bool>>(false);
  auto thread = tryStartThread(start_, [task = std::move(task), done = slot.done] {
    task();
    done->store(true);
  });
  if (!thread) {
    tasks_.pop_back();
    return false;  // out of threads: the caller refuses the request
  }
  slot.thread = std::move(*thread);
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
