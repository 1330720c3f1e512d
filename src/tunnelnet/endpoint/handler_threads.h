#pragma once
// Runs connection handlers each on a thread of its own, at most `limit` at once. A thread that
// finished a handler waits a short while for the next one, so that a burst of short connections
// does not pay for a thread start each time, and leaves when none comes.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velon::tunnelnet {

class HandlerThreads {
 public:
  static constexpr std::chrono::milliseconds kDefaultLinger{2000};

  HandlerThreads(std::size_t limit, std::chrono::milliseconds linger = kDefaultLinger);
  ~HandlerThreads();
  HandlerThreads(const HandlerThreads&) = delete;
  HandlerThreads& operator=(const HandlerThreads&) = delete;

  // Starts job on a thread of its own; false (job not run) when `limit` handlers are already
  // running or the threads are stopping.
  bool tryRun(std::function<void()> job);

  // Takes no more jobs and returns when every accepted job has run and every thread has ended.
  void stop();

  std::size_t running() const;
  std::size_t threads() const;

 private:
  void loop();
  void joinFinishedLocked(std::vector<std::thread>& out);

  const std::size_t limit_;
  const std::chrono::milliseconds linger_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> finished_;
  std::size_t busy_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace velon::tunnelnet
