#include "tunnelnet/endpoint/handler_threads.h"

#include <algorithm>

namespace velon::tunnelnet {

HandlerThreads::HandlerThreads(std::size_t limit, std::chrono::milliseconds linger)
    : limit_(limit), linger_(linger) {}

HandlerThreads::~HandlerThreads() { stop(); }

bool HandlerThreads::tryRun(std::function<void()> job) {
  std::vector<std::thread> finished;
  {
    std::unique_lock lock(mutex_);
    if (stopping_ || busy_ + jobs_.size() >= limit_) return false;
    jobs_.push_back(std::move(job));
    joinFinishedLocked(finished);
    if (idle_ >= jobs_.size()) {
      wake_.notify_one();
    } else {
      threads_.emplace_back([this] { loop(); });
    }
  }
  for (auto& t : finished) t.join();
  return true;
}

void HandlerThreads::joinFinishedLocked(std::vector<std::thread>& out) {
  if (finished_.empty()) return;
  auto gone = std::stable_partition(threads_.begin(), threads_.end(), [&](const std::thread& t) {
    return std::find(finished_.begin(), finished_.end(), t.get_id()) == finished_.end();
  });
  std::move(gone, threads_.end(), std::back_inserter(out));
  threads_.erase(gone, threads_.end());
  finished_.clear();
}

void HandlerThreads::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (jobs_.empty() && !stopping_) {
      ++idle_;
      wake_.wait_for(lock, linger_, [&] { return !jobs_.empty() || stopping_; });
      --idle_;
    }
    if (jobs_.empty()) break;  // lingered long enough, or stopping
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    ++busy_;
    lock.unlock();
    job();
    job = nullptr;  // whatever the job held goes before the count says it is done
    lock.lock();
    --busy_;
  }
  finished_.push_back(std::this_thread::get_id());
}

void HandlerThreads::stop() {
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    threads.swap(threads_);
    finished_.clear();
  }
  auto self = std::this_thread::get_id();
  for (auto& t : threads) {
    // A handler that stops its own pool cannot wait for itself.
    if (t.get_id() == self) {
      t.detach();
    } else {
      t.join();
    }
  }
}

std::size_t HandlerThreads::running() const {
  std::lock_guard lock(mutex_);
  return busy_;
}

std::size_t HandlerThreads::threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

}  // namespace velon::tunnelnet
