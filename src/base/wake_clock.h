#pragma once
// A clock that keeps counting while the computer sleeps (CLOCK_BOOTTIME on Linux, the tick count
// on Windows), unlike the steady clock on Linux, which stops. Comparing how far it moved with how
// long a thread meant to wait tells that the process or the computer was stopped meanwhile.

#include <chrono>

namespace velon {

std::chrono::nanoseconds wakeClockNow();

// Whether a wait planned for `planned` that took `took` on the wake clock ran late by more than
// `threshold`: the process was stopped or the computer slept.
inline bool wokeLate(std::chrono::nanoseconds took, std::chrono::nanoseconds planned, std::chrono::nanoseconds threshold) {
  return took - planned > threshold;
}

}  // namespace velon
