#pragma once
// When a relay client dials again. After a connection that had been up, the first attempt goes
// out at once and the next ones about every quarter second (with jitter, so that the clients of a
// restarted relay do not come back in step) for a short window: a relay that restarts, or a
// router that comes back, is met within moments. A restarting relay's notice sets that window to
// its "try for" time and may ask for a shorter spacing. Past the window, and after attempts that
// never logged in, the wait doubles up to the maximum; only a connection that stayed up a while
// (or one that ended with a restart notice) earns a new window, so a relay that accepts the
// login and drops the connection at once is not hammered. No I/O and no clock of its own.

#include <chrono>
#include <functional>
#include <optional>

#include "tunnelnet/derp/frame.h"

namespace velon::tunnelnet::derp {

struct ReconnectTiming {
  std::chrono::milliseconds fastInterval{250};
  // The fast window after a connection was lost without notice.
  std::chrono::milliseconds lossWindow{10'000};
  std::chrono::milliseconds backoffMin{1'000};
  std::chrono::milliseconds backoffMax{30'000};
  // A connection up this long earns a fast window when it ends.
  std::chrono::milliseconds stableAfter{10'000};
  // Up this long with a restart notice earns one too.
  std::chrono::milliseconds noticeAfter{1'000};
};

// Bounds on what a relay's notice can ask for.
inline constexpr std::chrono::milliseconds kShortestRetrySpacing{50};
inline constexpr std::chrono::milliseconds kLongestTryFor{300'000};

// How an attempt that never logged in failed. Only attempts that reached the relay cost it
// anything; the others cost nobody anything and must meet a network that comes back.
enum class AttemptFailure {
  Reached,  // the relay answered and refused, or the connection failed on the way
  Silent,   // the connect step had no answer in time: the network drops everything
  NoRoute,  // no route to the relay at all: the network is away
};

class ReconnectSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  // Returns a value in [-1, 1]; the fast spacing varies by a fifth of itself with it.
  using Jitter = std::function<double()>;

  ReconnectSchedule(ReconnectTiming timing, Jitter jitter);

  // The wait before the next attempt, now that a connection ended. upFor: how long it was
  // logged in (nullopt: the login never succeeded); notice: the restart notice it carried;
  // failure: how an attempt that never logged in failed. Attempts into a silent network go on
  // at the fast spacing, and those with no route every backoffMin, without doubling: a network
  // that comes back after an outage of any length is met within moments.
  std::chrono::milliseconds next(std::optional<Clock::duration> upFor, std::optional<RestartingMessage> notice,
                                 Clock::time_point now, AttemptFailure failure = AttemptFailure::Reached);

  // Something suggests the connection is worth trying now (the network changed, the computer
  // woke up): the caller makes an attempt at once, and the fast window opens again for the
  // ones after it.
  void urgent(Clock::time_point now);

 private:
  std::chrono::milliseconds jittered(std::chrono::milliseconds spacing);
  void openWindow(Clock::time_point now, std::chrono::milliseconds length, std::chrono::milliseconds spacing,
                  bool immediate);

  ReconnectTiming timing_;
  Jitter jitter_;
  std::chrono::milliseconds backoff_;
  std::optional<Clock::time_point> fastUntil_;
  std::chrono::milliseconds spacing_;
  bool immediate_ = false;
};

}  // namespace velon::tunnelnet::derp
