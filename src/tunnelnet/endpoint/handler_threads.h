#pragma once
// Runs connection handlers each on a thread of its own, at most `limit` at once. A thread that
// finished a handler waits a short while for the next one, so that a burst of short connections
// does not pay for a thread start each time, and leaves when none comes; a leaving thread joins
// those that left before it, so that their stacks go back with them. When the last one has left,
// the burst is over: onQuiet runs (on that thread, outside every lock of the pool).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/thread_start.h"

namespace velon::tunnelnet {

class HandlerThreads {
 public:
  static constexpr std::chrono::milliseconds kDefaultLinger{2000};

  HandlerThreads(std::size_t limit, std::chrono::milliseconds linger = kDefaultLinger, ThreadStarter start = {},
                 std::function<void()> onQuiet = {});
  ~HandlerThreads();
  HandlerThreads(const HandlerThreads&) = delete;
  HandlerThreads& operator=(const HandlerThreads&) = delete;

  // Starts job on a thread of its own; false (job not run) when `limit` handlers are already
  // running, the threads are stopping, or the system has no thread to give.
  bool tryRun(std::function<void()> job);

  // Takes no more jobs and returns when every accepted job has run and every thread has ended.
  void stop();

  std::size_t running() const;
  std::size_t threads() const;

 private:
  // Shared with every thread, so that a handler that stops (and destroys) its own pool can
  // still finish its bookkeeping after the pool object is gone.
  struct State {
    State(std::size_t limit, std::chrono::milliseconds linger, ThreadStarter start, std::function<void()> onQuiet)
        : limit(limit), linger(linger), start(std::move(start)), onQuiet(std::move(onQuiet)) {}
    const std::size_t limit;
    const std::chrono::milliseconds linger;
    const ThreadStarter start;
    const std::function<void()> onQuiet;
    std::size_t live = 0;  // threads in loop()
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    std::vector<std::thread> threads;
    std::vector<std::thread::id> finished;
    std::size_t busy = 0;
    std::size_t idle = 0;
    bool stopping = false;
  };

  static void loop(const std::shared_ptr<State>& state);
  // Threads taken out of the state, joined when this goes (outside the state's lock), so that no
  // way out of a function leaves a joinable thread to std::thread's destructor.
  struct Joiner {
    std::vector<std::thread> threads;
    void joinAll();
    ~Joiner();
  };
  static void joinFinishedLocked(State& state, Joiner& out);

  std::shared_ptr<State> state_;
};

}  // namespace velon::tunnelnet
