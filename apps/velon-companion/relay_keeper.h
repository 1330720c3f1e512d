#pragma once
// The relay keeper decides when the bridge's tunnel runs and where it is homed: up while a phone
// is paired or a pairing holds it, closed once idle, moved away from a region that left the
// relay list or stopped answering, and to a region that answers more than 30 ms faster. It also
// forgets phones not seen for a year. Its loop is the only caller of Start, Close, Pin and Unpin.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/time.h"
#include "state/store.h"
#include "tunnel/server.h"

namespace velon::cli {

// What the keeper uses of the tunnel server.
class KeeperTunnel {
 public:
  virtual ~KeeperTunnel() = default;
  virtual Status Start(const Context& ctx) = 0;
  virtual Status Close() = 0;
  virtual std::string Address() const = 0;
  virtual tunnel::RelayState Relay() const = 0;
  virtual void Disconnect(std::string_view key) = 0;
  virtual tunnel::RegionHealth CheckRegion(const Context& ctx) = 0;
  virtual std::optional<tunnelnet::derp::Region> FasterRegion(const Context& ctx) = 0;
  virtual Status Pin(const tunnelnet::derp::Region& region) = 0;
  virtual Status Unpin() = 0;
};

// The tunnel server as the keeper sees it.
class ServerTunnel final : public KeeperTunnel {
 public:
  explicit ServerTunnel(tunnel::Server& server) : server_(server) {}
  Status Start(const Context& ctx) override { return server_.Start(ctx); }
  Status Close() override { return server_.Close(); }
  std::string Address() const override { return server_.Address(); }
  tunnel::RelayState Relay() const override { return server_.Relay(); }
  void Disconnect(std::string_view key) override { server_.Disconnect(key); }
  tunnel::RegionHealth CheckRegion(const Context& ctx) override { return server_.CheckRegion(ctx); }
  std::optional<tunnelnet::derp::Region> FasterRegion(const Context& ctx) override {
    return server_.FasterRegion(ctx);
  }
  Status Pin(const tunnelnet::derp::Region& region) override { return server_.Pin(region); }
  Status Unpin() override { return server_.Unpin(); }

 private:
  tunnel::Server& server_;
};

inline constexpr std::string_view kNoRelayMessage =
    "couldn't reach a Velon relay; check this computer's internet connection";

// The keeper's timings; tests shorten them.
struct RelayTimings {
  std::chrono::milliseconds needInterval{10'000};     // re-evaluate whether the tunnel is needed
  std::chrono::milliseconds healthInterval{30'000};   // check the pinned region's health
  std::chrono::milliseconds staleInterval{3'600'000};  // forget stale phones
  std::chrono::milliseconds fasterInterval{86'400'000};  // look for a faster region
  std::chrono::milliseconds idleClose{30'000};        // unneeded this long: closed
  std::chrono::hours staleAge{8760};                  // 365 days unseen: forgotten
  std::chrono::milliseconds addressPoll{250};
  std::chrono::milliseconds firstRetry{2'000};        // waits between start attempts double
  std::chrono::milliseconds maxRetry{60'000};         // up to this
};

class relay {
 public:
  relay(KeeperTunnel& tunnel, std::shared_ptr<state::Store> store, Logger logger, RelayTimings timings = {});
  relay(const relay&) = delete;
  relay& operator=(const relay&) = delete;

  // The keeper's loop, on a thread of its own; returns when ctx ends, with the tunnel closed.
  void run(const Context& ctx);

  // Keeps the tunnel up until t at least (a hold is only ever extended) and wakes the loop. On
  // the steady clock: a step of the wall clock neither ends a hold early nor makes it last.
  void holdUntil(std::chrono::steady_clock::time_point t);
  // Wakes the loop to judge the need afresh (a phone was removed, say); never blocks. The
  // function stays safe to call after the keeper is gone.
  void wake() { wake_->offer(); }
  std::function<void()> waker() const {
    return [queue = wake_] { queue->offer(); };
  }
  // Whether the tunnel should run now: a hold is in force or a phone is paired.
  bool needed() const;
  // Something suggests a start that failed would work now (the network changed, the computer
  // woke up): a start waiting to be tried again is tried at once.
  void retryNow() { wake_->offerRetry(); }
  // The tunnel's address once its relay has logged it in (before that no phone could reach the
  // bridge through it); fails with kNoRelayMessage at most one poll interval after the timeout,
  // or as soon as ctx ends (a request given up or the bridge stopping).
  Result<std::string> waitForAddress(std::chrono::milliseconds timeout,
                                     const Context& ctx = Context::background()) const;

 private:
  enum class Event { Ended, Wake, NeedTick, HealthTick, StaleTick, FasterTick, IdleDue };
  class Ticker;

  // The wake queue: room for one pending signal; a second one is dropped. Shared with the
  // wakers handed out, which may outlive the keeper.
  struct WakeQueue {
    std::mutex mu;
    std::condition_variable cv;
    bool pending = false;
    bool retry = false;  // a start waiting to be tried again is tried at once
    void offer() {
      {
        std::lock_guard lock(mu);
        pending = true;  // already pending: this one is dropped
      }
      cv.notify_one();
    }
    void offerRetry() {
      {
        std::lock_guard lock(mu);
        retry = true;
      }
      cv.notify_one();
    }
  };

  // idleDue: when an idle tunnel is to be closed, if one is; a pass is made then.
  Event waitForEvent(const Context& ctx, Ticker (&tickers)[4], std::optional<std::chrono::steady_clock::time_point> idleDue);
  bool shouldMoveRegion(const Context& ctx, bool& regionDown);
  void moveRegion(const std::optional<tunnelnet::derp::Region>& region);
  void forgetStalePhones();
  Status startTunnel(const Context& ctx);

  KeeperTunnel& tunnel_;
  const std::shared_ptr<state::Store> store_;
  const Logger logger_;
  const RelayTimings timings_;

  mutable std::mutex mu_;  // guards holdTill_
  std::chrono::steady_clock::time_point holdTill_{};

  const std::shared_ptr<WakeQueue> wake_ = std::make_shared<WakeQueue>();
};

}  // namespace velon::cli
