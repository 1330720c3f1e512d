#pragma once
// Plays a system at its thread limit for the owners of threads that take a ThreadStarter: while
// it is at the limit, starting a thread throws std::system_error (EAGAIN), as std::thread's
// constructor does when the process or user may have no more threads. It also counts the
// threads it started that have ended. Header-only, for both targets.

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/thread_start.h"

namespace velon::testsupport {

class ThreadLimit {
 public:
  // Every start fails while true.
  void setReached(bool reached) {
    std::lock_guard lock(state_->mutex);
    state_->reached = reached;
  }

  ThreadStarter starter() const {
    return [state = state_](std::function<void()> body) {
      {
        std::lock_guard lock(state->mutex);
        if (state->reached) {
          ++state->refused;
          throw std::system_error(EAGAIN, std::generic_category(), "pthread_create");
        }
        ++state->started;
      }
      return std::thread([state, body = std::move(body)]() mutable {
        body();
        body = nullptr;
        std::lock_guard lock(state->mutex);
        ++state->ended;
        state->changed.notify_all();
      });
    };
  }

  // False when fewer than n threads it started have ended within ten seconds.
  bool waitEnded(int n) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return state_->ended >= n; });
  }

  int started() const {
    std::lock_guard lock(state_->mutex);
    return state_->started;
  }
  int refused() const {
    std::lock_guard lock(state_->mutex);
    return state_->refused;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false;
    int started = 0;
    int refused = 0;
    int ended = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace velon::testsupport
