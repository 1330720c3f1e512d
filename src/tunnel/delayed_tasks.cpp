/*
 * Runs queued tasks in order of due time on one lazily started thread. Callers add to due_ under
 * mu_ and wake loop, which sleeps until the earliest entry is due.
 */
#include "tunnel/delayed_tasks.h"

namespace velon::tunnel {

DelayedTasks::DelayedTasks(ThreadStarter start, std::size_t limit) : start_(std::move(start)), limit_(limit) {}

DelayedTasks::~DelayedTasks() { stop(); }

bool DelayedTasks::after(Clock::duration delay, std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    // A task being run has already left due_, so it does not count towards the limit.
    if (stopping_ || due_.size() >= limit_) return false;
    if (!thread_.joinable()) {
      auto thread = tryStartThread(start_, [this] { loop(); });
      if (!thread) return false;
      thread_ = std::move(*thread);
    }
    due_.emplace(Clock::now() + delay, std::move(task));
  }
  changed_.notify_one();
  return true;
}

void DelayedTasks::stop() {
  std::thread thread;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    due_.clear();
    // Taken out under the lock but joined after it is released, since loop needs mu_ to see
    // stopping_ and return. A second stop finds nothing to join.
    thread = std::move(thread_);
  }
  changed_.notify_one();
  if (thread.joinable()) thread.join();
}

void DelayedTasks::loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (due_.empty()) {
      changed_.wait(lock);
      continue;
    }
    auto first = due_.begin();
    if (first->first > Clock::now()) {
      // A copy: the entry may be gone (stop, or an earlier task) while this waits.
      Clock::time_point when = first->first;
      changed_.wait_until(lock, when);
      continue;
    }
    std::function<void()> task = std::move(first->second);
    due_.erase(first);
    lock.unlock();  // the task calls out; never under our lock
    task();
    lock.lock();
  }
}

}  // namespace velon::tunnel
