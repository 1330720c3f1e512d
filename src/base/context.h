#pragma once
// Cancellation shared across threads: a context ends when it is cancelled, when its deadline
// passes or when its parent ends. Blocking operations take one and watch it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace velon {

class Context;

// Keeps a callback registered with a context; unregisters it when destroyed. When the callback
// is running on another thread at that moment, unregistering waits for it to return, so that
// what it uses may be freed afterwards: do not hold a lock the callback takes while doing so.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&&) noexcept = default;
  DoneRegistration& operator=(DoneRegistration&& other) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration();
  void release();

 private:
  friend class Context;
  DoneRegistration(std::weak_ptr<void> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
  std::weak_ptr<void> state_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends by itself but can be cancelled.
  static Context background();

  // A child context that ends with this one, or earlier when cancelled.
  Context withCancel() const;
  Context withTimeout(Clock::duration timeout) const;
  Context withDeadline(Clock::time_point deadline) const;

  void cancel() const;
  bool done() const;
  // kCanceled or kDeadlineExceeded once done; nullopt before.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const;

  // Waits until the context ends or the timeout passes; true when it ended.
  bool waitFor(Clock::duration timeout) const;
  void wait() const;

  // Runs fn once when the context ends (at once, on this thread, if it already has). The
  // callback runs without any context lock held; it must not block for long.
  [[nodiscard]] DoneRegistration onDone(std::function<void()> fn) const;

 // Opaque shared state; public only so that the implementation's helpers can name it.
  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Context child(std::optional<Clock::time_point> deadline) const;
  std::shared_ptr<State> state_;
};

}  // namespace velon
