#pragma once
// A token bucket: `rate` tokens a second up to `burst` saved. Time comes from the caller.

#include <chrono>
#include <cstdint>

namespace velon::relay {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // A rate of 0 lets everything through.
  RateLimiter(std::uint64_t ratePerSecond, std::uint64_t burst, Clock::time_point now);

  // Takes `amount` tokens; false when there are not enough (none are taken then).
  bool take(std::uint64_t amount, Clock::time_point now);

 private:
  std::uint64_t rate_;
  double burst_;
  double tokens_;
  Clock::time_point last_;
};

}  // namespace velon::relay
