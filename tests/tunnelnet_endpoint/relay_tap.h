#pragma once
// Watches and holds up an endpoint's relay connections, for tests that need one thread of the
// endpoint stopped at a known point: counts what the endpoint reads from its relay, and holds
// the first relay write a chosen thread makes until released.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "tunnelnet/derp/client.h"

namespace velon::tunnelnet::testing {

class RelayTap {
 public:
  // Opens the relay connection with `inner` (the TLS default when empty) and taps it.
  derp::Dialer dialer(derp::Dialer inner);

  // The calling thread's next relay write waits until release().
  void holdNextWriteOfThisThread();
  bool waitHeld(std::chrono::milliseconds timeout);
  void release();

  std::uint64_t bytesRead();
  // Waits until at least `bytes` more than `since` have been read and the reader has come back
  // for more: everything it read has been handled by then.
  bool waitRead(std::uint64_t since, std::uint64_t bytes, std::chrono::milliseconds timeout);

 private:
  class Stream;
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::thread::id> holdFor;
    bool held = false;
    bool released = false;
    std::uint64_t read = 0;
    bool reading = false;  // a read call is waiting for the relay
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace velon::tunnelnet::testing
