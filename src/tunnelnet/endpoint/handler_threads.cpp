#include "tunnelnet/endpoint/handler_threads.h"

#include <algorithm>

namespace velon::tunnelnet {

HandlerThreads::HandlerThreads(std::size_t limit, std::chrono::milliseconds linger, ThreadStarter start,
                               std::function<void()> onQuiet)
    : state_(std::make_shared<State>(limit, linger, std::move(start), std::move(onQuiet))) {}

HandlerThreads::~HandlerThreads() { stop(); }

HandlerThreads::Joiner::~Joiner() { joinAll(); }

void HandlerThreads::Joiner::joinAll() {
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  threads.clear();
}

bool HandlerThreads::tryRun(std::function<void()> job) {
  State& s = *state_;
  Joiner finished;  // declared before the lock: joined after it is released
  std::unique_lock lock(s.mutex);
  if (s.stopping || s.busy + s.jobs.size() >= s.limit) return false;
  joinFinishedLocked(s, finished);
  if (s.idle > s.jobs.size()) {
    s.jobs.push_back(std::move(job));
    s.wake.notify_one();
    return true;
  }
  // Room first: once the thread runs, only a place in the list keeps it from being lost.
  if (s.threads.size() == s.threads.capacity()) s.threads.reserve(std::max<std::size_t>(8, 2 * s.threads.size()));
  auto thread = tryStartThread(s.start, [state = state_] { loop(state); });
  if (!thread) return false;  // out of threads: this one connection is refused
  s.threads.push_back(std::move(*thread));
  // The new thread waits for the lock, so it finds the job in place.
  s.jobs.push_back(std::move(job));
  return true;
}

void HandlerThreads::joinFinishedLocked(State& s, Joiner& out) {
  if (s.finished.empty()) return;
  auto gone = std::stable_partition(s.threads.begin(), s.threads.end(), [&](const std::thread& t) {
    return std::find(s.finished.begin(), s.finished.end(), t.get_id()) == s.finished.end();
  });
  out.threads.reserve(static_cast<std::size_t>(s.threads.end() - gone));
  std::move(gone, s.threads.end(), std::back_inserter(out.threads));
  s.threads.erase(gone, s.threads.end());
  s.finished.clear();
}

void HandlerThreads::loop(const std::shared_ptr<State>& state) {
  State& s = *state;
  Joiner departed;  // declared before the lock: joined after it is released
  std::unique_lock lock(s.mutex);
  ++s.live;
  for (;;) {
    if (s.jobs.empty() && !s.stopping) {
      ++s.idle;
      s.wake.wait_for(lock, s.linger, [&] { return !s.jobs.empty() || s.stopping; });
      --s.idle;
    }
    if (s.jobs.empty()) break;  // lingered long enough, or stopping
    auto job = std::move(s.jobs.front());
    s.jobs.pop_front();
    ++s.busy;
    lock.unlock();
    job();
    job = nullptr;  // whatever the job held goes before the count says it is done
    lock.lock();
    --s.busy;
  }
  // The threads that left before this one are joined now, not at the next burst: until then
  // each would keep its stack. Only the last one to leave stays to be joined later.
  joinFinishedLocked(s, departed);
  s.finished.push_back(std::this_thread::get_id());
  bool quiet = --s.live == 0 && !s.stopping;
  lock.unlock();
  departed.joinAll();
  if (quiet && s.onQuiet) s.onQuiet();
}

void HandlerThreads::stop() {
  State& s = *state_;
  Joiner threads;
  {
    std::unique_lock lock(s.mutex);
    s.stopping = true;
    s.wake.notify_all();
    threads.threads.swap(s.threads);
    s.finished.clear();
  }
  auto self = std::this_thread::get_id();
  for (auto& t : threads.threads) {
    // A handler that stops its own pool cannot wait for itself; its thread keeps the state.
    if (t.get_id() == self) {
      t.detach();
    } else {
      t.join();
    }
  }
}

std::size_t HandlerThreads::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->busy;
}

std::size_t HandlerThreads::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads.size();
}

}  // namespace velon::tunnelnet
