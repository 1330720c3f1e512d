/*
 * Turns the end of each connection into a wait, from three pieces of state: when the fast window
 * ends, a one-shot flag for an immediate attempt, and the current backoff. next first decides
 * whether the ended connection earns a new window, then picks the wait: zero, the fast spacing, a
 * fixed wait for the kind of failure, or the doubling backoff.
 */
#include "tunnelnet/derp/reconnect_schedule.h"

#include <algorithm>
#include <cmath>

namespace velon::tunnelnet::derp {

using std::chrono::milliseconds;

ReconnectSchedule::ReconnectSchedule(ReconnectTiming timing, Jitter jitter)
    : timing_(timing), jitter_(std::move(jitter)) {
  timing_.fastInterval = std::max(timing_.fastInterval, milliseconds(1));
  timing_.backoffMin = std::max(timing_.backoffMin, milliseconds(1));
  // Runs after backoffMin is raised, so the maximum can't end up below it.
  timing_.backoffMax = std::max(timing_.backoffMax, timing_.backoffMin);
  backoff_ = timing_.backoffMin;
  spacing_ = timing_.fastInterval;
}

void ReconnectSchedule::openWindow(Clock::time_point now, milliseconds length, milliseconds spacing, bool immediate) {
  fastUntil_ = now + length;
  spacing_ = spacing;
  backoff_ = timing_.backoffMin;
  immediate_ = immediate;
}

// The caller dials at once itself; the window sets the waits after that attempt.
void ReconnectSchedule::urgent(Clock::time_point now) {
  openWindow(now, timing_.lossWindow, timing_.fastInterval, false);
}

milliseconds ReconnectSchedule::jittered(milliseconds spacing) {
  // A spacing of 250 ms becomes 200 to 300 ms.
  double factor = 1.0 + 0.2 * std::clamp(jitter_ ? jitter_() : 0.0, -1.0, 1.0);
  auto wait = milliseconds(static_cast<milliseconds::rep>(std::llround(static_cast<double>(spacing.count()) * factor)));
  return std::max(wait, milliseconds(1));
}

milliseconds ReconnectSchedule::next(std::optional<Clock::duration> upFor, std::optional<RestartingMessage> notice,
                                     Clock::time_point now, AttemptFailure failure) {
  if (upFor) {
    if (notice && *upFor >= timing_.noticeAfter) {
      milliseconds tryFor(notice->tryForMs);
      milliseconds window = tryFor > milliseconds(0) ? std::min(tryFor, kLongestTryFor) : timing_.lossWindow;
      milliseconds spacing = timing_.fastInterval;
      // A relay that says it is back sooner than our spacing is taken at its word.
      if (milliseconds asked(notice->reconnectInMs); asked > milliseconds(0) && asked < spacing) {
        // With the default 250 ms spacing, a request for 100 ms is granted, 10 ms becomes 50, and
        // 400 ms never gets here.
        spacing = std::max(asked, kShortestRetrySpacing);
      }
      openWindow(now, window, spacing, true);
    } else if (*upFor >= timing_.stableAfter) {
      openWindow(now, timing_.lossWindow, timing_.fastInterval, true);
    }
  }
  if (immediate_) {
    // Cleared on use, so a failure of the immediate attempt falls through to the window's spacing.
    immediate_ = false;
    return milliseconds(0);
  }
  if (fastUntil_ && now < *fastUntil_) return jittered(spacing_);
  // This and the NoRoute case return before backoff_ is touched, so such failures don't lengthen
  // later waits.
  if (!upFor && failure == AttemptFailure::Silent) return jittered(timing_.fastInterval);
  if (!upFor && failure == AttemptFailure::NoRoute) return jittered(timing_.backoffMin);
  fastUntil_.reset();
  milliseconds wait = backoff_;
  // By default the waits run 1, 2, 4, 8, 16, then 30 s until openWindow resets them.
  backoff_ = std::min(backoff_ * 2, timing_.backoffMax);
  return wait;
}

}  // namespace velon::tunnelnet::derp
