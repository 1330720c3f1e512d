/*
 * Refills on demand: take() first credits the time since the last refill, then charges the amount.
 */
#include "core/rate_limiter.h"

#include <algorithm>

namespace velon::relay {

// The bucket starts full and holds at least one second's worth: rate 5000 with burst 0 gives 5000
// tokens. tokens_ reads burst_, so burst_ must stay declared before it.
RateLimiter::RateLimiter(std::uint64_t ratePerSecond, std::uint64_t burst, Clock::time_point now)
    : rate_(ratePerSecond), burst_(static_cast<double>(std::max(burst, ratePerSecond))), tokens_(burst_), last_(now) {}

bool RateLimiter::take(std::uint64_t amount, Clock::time_point now) {
  if (rate_ == 0) return true;
  if (now > last_) {
    double seconds = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst_, tokens_ + seconds * static_cast<double>(rate_));
    last_ = now;
  }
  if (tokens_ < static_cast<double>(amount)) return false;
  tokens_ -= static_cast<double>(amount);
  return true;
}

}  // namespace velon::relay
