/*
 * Wraps relay streams so that a test can follow reads and stop one write. The dialer hands out
 * streams that forward to the real one and share a mutex-guarded state with the tap, announcing
 * changes on one condition variable. A thread arms the hold for itself and then writes; another
 * waits until it is held and releases it.
 */
#include "tunnelnet_endpoint/relay_tap.h"

namespace velon::tunnelnet::testing {

class RelayTap::Stream : public net::Stream {
 public:
  Stream(std::unique_ptr<net::Stream> inner, std::shared_ptr<State> state)
      : inner_(std::move(inner)), state_(std::move(state)) {}

  Result<std::size_t> readSome(const Context& ctx, std::span<std::uint8_t> buffer) override {
    {
      std::lock_guard lock(state_->mutex);
      state_->reading = true;
    }
    state_->changed.notify_all();
    // Called without the lock: the read may block for long, and writes and the waiting tests need
    // the mutex meanwhile.
    auto n = inner_->readSome(ctx, buffer);
    {
      std::lock_guard lock(state_->mutex);
      state_->reading = false;
      if (n) state_->read += *n;
    }
    state_->changed.notify_all();
    return n;
  }

  Status writeAll(const Context& ctx, std::span<const std::uint8_t> data) override {
    {
      std::unique_lock lock(state_->mutex);
      if (state_->holdFor == std::this_thread::get_id()) {
        // Clearing the id makes the hold apply to one write only.
        state_->holdFor.reset();
        state_->held = true;
        state_->changed.notify_all();
        state_->changed.wait(lock, [&] { return state_->released; });
      }
    }
    return inner_->writeAll(ctx, data);
  }

  void close() override { inner_->close(); }

 private:
  std::unique_ptr<net::Stream> inner_;
  std::shared_ptr<State> state_;
};

// The state is shared, so streams may outlive the tap.
derp::Dialer RelayTap::dialer(derp::Dialer inner) {
  return [inner = std::move(inner), state = state_](const Context& ctx,
                                                    const derp::Node& node) -> Result<std::unique_ptr<net::Stream>> {
    auto stream = VELON_TRY(inner ? inner(ctx, node) : derp::dialNode(ctx, node));
    return std::unique_ptr<net::Stream>(std::make_unique<Stream>(std::move(stream), state));
  };
}

void RelayTap::holdNextWriteOfThisThread() {
  std::lock_guard lock(state_->mutex);
  state_->holdFor = std::this_thread::get_id();
  state_->held = false;
  state_->released = false;
}

bool RelayTap::waitHeld(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->held; });
}

void RelayTap::release() {
  {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
  }
  state_->changed.notify_all();
}

std::uint64_t RelayTap::bytesRead() {
  std::lock_guard lock(state_->mutex);
  return state_->read;
}

// With since 100 and bytes 40, this waits for a total of 140 and a read in progress. The total
// covers all streams of this tap.
bool RelayTap::waitRead(std::uint64_t since, std::uint64_t bytes, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout,
                                  [&] { return state_->read >= since + bytes && state_->reading; });
}

}  // namespace velon::tunnelnet::testing
