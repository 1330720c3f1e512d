/*
 * Blocks callers until the session is locked or their context ends. Each wait puts its own Waiter
 * into a process-wide registry; a notification empties the registry in one swap and then wakes the
 * waiters it took. The registry's mutex and a waiter's mutex are never held together, so the two
 * sides can't deadlock.
 */
#include "companion/session_lock.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace velon::companion {

namespace {

// A one-slot signal: posting never blocks, and a post before the wait is not lost.
struct Waiter {
  std::mutex mutex;
  std::condition_variable changed;
  bool notified = false;
  bool ended = false;
};

struct Registry {
  std::mutex mutex;
  std::vector<std::shared_ptr<Waiter>> waiters;
};

Registry& registry() {
  static Registry* r = new Registry();  // lives for the whole process, used from any thread
  return *r;
}

}  // namespace

bool WaitForSessionLock(const Context& ctx) {
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lock(registry().mutex);
    registry().waiters.push_back(waiter);
  }
  DoneRegistration onDone = ctx.onDone([waiter] {
    std::lock_guard lock(waiter->mutex);
    waiter->ended = true;
    waiter->changed.notify_all();
  });
  {
    std::unique_lock lock(waiter->mutex);
    waiter->changed.wait(lock, [&] { return waiter->notified || waiter->ended; });
    if (waiter->notified) return true;
  }
  // Reached only when ctx ended with no notification posted. One may still have swapped this
  // waiter out already, and then the erase finds nothing.
  std::lock_guard lock(registry().mutex);
  std::erase(registry().waiters, waiter);
  return false;
}

std::size_t NotifySessionLocked() {
  std::vector<std::shared_ptr<Waiter>> notified;
  {
    std::lock_guard lock(registry().mutex);
    notified.swap(registry().waiters);
  }
  // Works on the private list, so new waits can register meanwhile; they stay for the next
  // notification.
  for (const auto& waiter : notified) {
    std::lock_guard lock(waiter->mutex);
    waiter->notified = true;
    waiter->changed.notify_all();
  }
  return notified.size();
}

std::size_t SessionLockWaiters() {
  std::lock_guard lock(registry().mutex);
  return registry().waiters.size();
}

}  // namespace velon::companion
