#pragma once
// Tells when this computer's addresses, routes or links change (netlink on Linux,
// NotifyIpInterfaceChange and its companions on Windows): the relay connection may then leave
// from an address that is gone, and is checked at once instead of at its next ping. Changes come
// in bursts (a new lease removes one address, adds another and rewrites the routes), so the
// callback runs once per burst, when it has settled.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace velon::platform {

inline constexpr std::chrono::milliseconds kNetworkSettle{150};

// When the callback of a burst of changes is due: `settle` after the burst's last change, but
// no later than `settle` times eight after its first, so that a network that never stops
// changing is still looked at. No I/O.
class ChangeBurst {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ChangeBurst(std::chrono::milliseconds settle) : settle_(settle) {}
  void changed(Clock::time_point now);
  // The time the callback is due, nullopt when nothing is pending.
  std::optional<Clock::time_point> due() const;
  // How long a watcher may wait for the next change before the callback is due (0 when it is
  // due now); nullopt: as long as it likes.
  std::optional<std::chrono::milliseconds> waitLimit(Clock::time_point now) const;
  // True (and the burst is over) when the callback is due at now.
  bool take(Clock::time_point now);

 private:
  std::chrono::milliseconds settle_;
  std::optional<Clock::time_point> first_;
  Clock::time_point last_;
};

class NetworkChanges {
 public:
  // Starts watching; onChange runs on the watcher's own thread, never under a lock of its own.
  // Fails where the system offers no way to watch (the caller goes on without it).
  static Result<std::unique_ptr<NetworkChanges>> start(std::function<void()> onChange,
                                                       std::chrono::milliseconds settle = kNetworkSettle);
  // Stops watching; returns once the callback is not running.
  ~NetworkChanges();
  NetworkChanges(const NetworkChanges&) = delete;
  NetworkChanges& operator=(const NetworkChanges&) = delete;

  struct Impl;

 private:
  explicit NetworkChanges(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velon::platform
