#include "tunnelnet/endpoint/handler_threads.h"

#include <algorithm>

namespace velon::tunnelnet {

HandlerThreads::HandlerThreads(std::size_t limit, std::chrono::milliseconds linger)
    : state_(std::make_shared<State>(limit, linger)) {}

HandlerThreads::~HandlerThreads() { stop(); }

bool HandlerThreads::tryRun(std::function<void()> job) {
  State& s = *state_;
  std::vector<std::thread> finished;
  {
    std::unique_lock lock(s.mutex);
    if (s.stopping || s.busy + s.jobs.size() >= s.limit) return false;
    s.jobs.push_back(std::move(job));
    joinFinishedLocked(s, finished);
    if (s.idle >= s.jobs.size()) {
      s.wake.notify_one();
    } else {
      s.threads.emplace_back([state = state_] { loop(state); });
    }
  }
  for (auto& t : finished) t.join();
  return true;
}

void HandlerThreads::joinFinishedLocked(State& s, std::vector<std::thread>& out) {
  if (s.finished.empty()) return;
  auto gone = std::stable_partition(s.threads.begin(), s.threads.end(), [&](const std::thread& t) {
    return std::find(s.finished.begin(), s.finished.end(), t.get_id()) == s.finished.end();
  });
  std::move(gone, s.threads.end(), std::back_inserter(out));
  s.threads.erase(gone, s.threads.end());
  s.finished.clear();
}

void HandlerThreads::loop(const std::shared_ptr<State>& state) {
  State& s = *state;
  std::unique_lock lock(s.mutex);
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
  s.finished.push_back(std::this_thread::get_id());
}

void HandlerThreads::stop() {
  State& s = *state_;
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(s.mutex);
    s.stopping = true;
    s.wake.notify_all();
    threads.swap(s.threads);
    s.finished.clear();
  }
  auto self = std::this_thread::get_id();
  for (auto& t : threads) {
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
