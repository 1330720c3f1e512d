/*
 * Starts relay clients for tests and collects what they receive. startTestClient wires the
 * client's callbacks to an Inbox, which stores copies under a mutex, and the test thread waits on
 * that inbox until enough has arrived. Waits are bounded by a default of 20 seconds, so a lost
 * packet shows up as a failed check and not as a hang.
 */
#pragma once
// Helpers for tests of relay clients against the test relay: clients with shortened timings
// and a thread-safe inbox of what they received.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "tunnelnet/derp/client.h"

namespace velon::tunnelnet::derp::testing {

struct Received {
  NodePublicKey peer;
  std::vector<std::uint8_t> packet;
};

struct Gone {
  NodePublicKey peer;
  PeerGoneReason reason;
};

class Inbox {
 public:
  void addPacket(const NodePublicKey& peer, std::span<const std::uint8_t> packet) {
    {
      std::lock_guard lock(mutex_);
      // Copied, because the span is only a view of bytes owned by the caller.
      packets_.push_back({peer, {packet.begin(), packet.end()}});
    }
    // Wakes all waiters, since they may wait for different counts or for peer-gone notices on the
    // same condition variable.
    cv_.notify_all();
  }
  void addGone(const NodePublicKey& peer, PeerGoneReason reason) {
    {
      std::lock_guard lock(mutex_);
      gone_.push_back({peer, reason});
    }
    cv_.notify_all();
  }
  // Waits until at least n packets arrived; returns them all.
  std::vector<Received> packets(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    // After a timeout the list is returned as it is, so callers must check its size before
    // indexing. Nothing is removed: n counts from the start of the test, not from the last call.
    cv_.wait_for(lock, timeout, [&] { return packets_.size() >= n; });
    return packets_;
  }
  std::vector<Gone> gone(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return gone_.size() >= n; });
    return gone_;
  }
  std::size_t packetCount() {
    std::lock_guard lock(mutex_);
    return packets_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Received> packets_;
  std::vector<Gone> gone_;
};

// The client is the last member and so is destroyed first, while the key and inbox still exist.
struct TestClient {
  NodePrivateKey key;
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
  std::unique_ptr<Client> client;
};

// Retries begin at 20 ms and stay at or below 200 ms, so tests that lose the relay recover
// quickly.
inline ClientTiming fastTiming() {
  ClientTiming timing;
  timing.connectTimeout = std::chrono::seconds(10);
  timing.backoffMin = std::chrono::milliseconds(20);
  timing.backoffMax = std::chrono::milliseconds(200);
  return timing;
}

// Passing a key lets a test log in again as the same peer; without one a new key is generated.
// Failures of key generation or of the start are returned to the caller.
inline Result<TestClient> startTestClient(const Region& region, bool plain, std::optional<NodePrivateKey> key = {},
                                          ClientTiming timing = fastTiming()) {
  TestClient out;
  out.key = key ? *key : VELON_TRY(generateNodePrivateKey());
  ClientOptions options;
  options.privateKey = out.key;
  options.region = region;
  options.timing = timing;
  if (plain) options.dial = dialNodePlainForTests;
  // The callbacks hold the inbox through a shared pointer of their own, not through out, which is
  // a local that leaves this function by return.
  auto inbox = out.inbox;
  options.onPacket = [inbox](const NodePublicKey& peer, std::span<const std::uint8_t> packet) {
    inbox->addPacket(peer, packet);
  };
  options.onPeerGone = [inbox](const NodePublicKey& peer, PeerGoneReason reason) { inbox->addGone(peer, reason); };
  out.client = VELON_TRY(Client::start(std::move(options)));
  return out;
}

// The timeout starts with this call, so each wait needs a new context.
inline Context within(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  return Context::background().withTimeout(timeout);
}

inline std::vector<std::uint8_t> textBytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace velon::tunnelnet::derp::testing
