#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "base/thread_start.h"

namespace velon {

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;
  bool settled = false;  // ended and every callback has run
  const Sentinel* reason = nullptr;
  std::optional<Clock::time_point> deadline;
  std::uint64_t nextId = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t running = 0;  // the callback end() is running now
  std::thread::id ender;      // the thread running end()
  DoneRegistration parentLink;

  void end(const Sentinel& why) {
    {
      std::lock_guard lock(mutex);
      if (ended) return;
      ended = true;
      reason = &why;
      ender = std::this_thread::get_id();
    }
    // One at a time, so that removing a callback can wait for the one running: its owner may
    // free what the callback uses as soon as the removal returns.
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mutex);
        if (callbacks.empty()) {
          settled = true;  // waiters wake only after the callbacks (children, blocked I/O) ran
          break;
        }
        auto first = callbacks.begin();
        running = first->first;
        fn = std::move(first->second);
        callbacks.erase(first);
      }
      fn();
      {
        std::lock_guard lock(mutex);
        running = 0;
      }
      changed.notify_all();
    }
    changed.notify_all();
  }

  void removeCallback(std::uint64_t id) {
    std::unique_lock lock(mutex);
    if (callbacks.erase(id) > 0) return;
    // A callback removing itself, or another one, from the ending thread must not wait.
    if (ender == std::this_thread::get_id()) return;
    changed.wait(lock, [&] { return running != id; });
  }
};

namespace {

// One thread ends contexts whose deadline has passed, so that callbacks fire on time.
class DeadlineWatcher {
 public:
  static DeadlineWatcher& instance() {
    static DeadlineWatcher* watcher = new DeadlineWatcher();  // lives for the whole process
    return *watcher;
  }

  void add(Context::Clock::time_point when, std::weak_ptr<Context::State> state) {
    {
      std::lock_guard lock(mutex_);
      queue_.push(Item{when, std::move(state)});
      // Without a thread to be had the deadline waits in the queue; the next one tries again.
      if (!started_) started_ = tryStartDetached([this] { loop(); }).has_value();
    }
    wake_.notify_one();
  }

 private:
  struct Item {
    Context::Clock::time_point when;
    std::weak_ptr<Context::State> state;
    bool operator>(const Item& o) const { return when > o.when; }
  };

  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (queue_.empty()) {
        wake_.wait(lock);
        continue;
      }
      auto next = queue_.top().when;
      if (Context::Clock::now() < next) {
        wake_.wait_until(lock, next);
        continue;
      }
      auto state = queue_.top().state.lock();
      queue_.pop();
      if (state) {
        lock.unlock();
        state->end(kDeadlineExceeded);
        lock.lock();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> queue_;
  bool started_ = false;
};

}  // namespace

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

DoneRegistration::~DoneRegistration() { release(); }

void DoneRegistration::release() {
  if (id_ == 0) return;
  if (auto state = std::static_pointer_cast<Context::State>(state_.lock())) {
    state->removeCallback(id_);
  }
  id_ = 0;
  state_.reset();
}

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::withCancel() const { return child(std::nullopt); }

Context Context::withTimeout(Clock::duration timeout) const {
  return child(Clock::now() + timeout);
}

Context Context::withDeadline(Clock::time_point deadline) const { return child(deadline); }

Context Context::child(std::optional<Clock::time_point> deadline) const {
  auto state = std::make_shared<State>();
  auto parentDeadline = this->deadline();
  if (parentDeadline && (!deadline || *parentDeadline < *deadline)) deadline = parentDeadline;
  state->deadline = deadline;
  std::weak_ptr<State> weak = state;
  // The parent runs this from its own end(), after it has set its reason.
  state->parentLink = onDone([weak, parent = state_.get()] {
    if (auto s = weak.lock()) s->end(parent->reason ? *parent->reason : kCanceled);
  });
  if (deadline) {
    if (Clock::now() >= *deadline) {
      state->end(kDeadlineExceeded);
    } else {
      DeadlineWatcher::instance().add(*deadline, state);
    }
  }
  return Context(std::move(state));
}

void Context::cancel() const { state_->end(kCanceled); }

bool Context::done() const {
  std::lock_guard lock(state_->mutex);
  return state_->ended;
}

std::optional<Error> Context::err() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->ended) return std::nullopt;
  return Error(*state_->reason);
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::lock_guard lock(state_->mutex);
  return state_->deadline;
}

bool Context::waitFor(Clock::duration timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [this] { return state_->settled; });
}

void Context::wait() const {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [this] { return state_->settled; });
}

DoneRegistration Context::onDone(std::function<void()> fn) const {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->ended) {
      id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(fn));
    }
  }
  if (id == 0) {
    fn();
    return {};
  }
  return DoneRegistration(std::weak_ptr<void>(state_), id);
}

}  // namespace velon
