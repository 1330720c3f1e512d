/*
 * Implements a token bucket: take() first credits whole elapsed periods, then spends a token or
 * counts the line as held back. The next line let through reports that count and resets it.
 */
#include "base/log_budget.h"

#include <utility>

namespace velon {

LogBudget::LogBudget(std::size_t burst, Clock::duration period, std::function<Clock::time_point()> clock)
    : burst_(burst),
      period_(period),
      clock_(clock ? std::move(clock) : std::function<Clock::time_point()>(Clock::now)),
      tokens_(burst),
      refilled_(clock_()) {}

std::optional<std::size_t> LogBudget::take() {
  std::lock_guard lock(mutex_);
  auto now = clock_();
  if (tokens_ == burst_) {
    refilled_ = now;  // a full budget earns nothing more while it waits
  } else if (period_.count() > 0) {
    auto periods = static_cast<std::size_t>((now - refilled_) / period_);
    if (periods > 0) {
      // Comparing with the room left avoids overflow when adding a huge period count.
      tokens_ = periods >= burst_ - tokens_ ? burst_ : tokens_ + periods;
      // Advancing by whole periods keeps the remainder: 150 s at a 60 s period earns two tokens
      // and leaves 30 s credited.
      refilled_ = tokens_ == burst_ ? now : refilled_ + static_cast<Clock::rep>(periods) * period_;
    }
  }
  if (tokens_ == 0) {
    ++heldBack_;
    return std::nullopt;
  }
  --tokens_;
  return std::exchange(heldBack_, 0);
}

void LogBudget::log(const Logger& logger, LogLevel level, std::string_view message,
                    std::initializer_list<LogAttr> attrs) {
  // Checked first so that disabled levels spend no tokens.
  if (!logger.enabled(level)) return;
  auto held = take();
  if (!held) return;
  if (*held == 0) {
    logger.log(level, message, attrs);
  } else {
    logger.with({{"suppressed", *held}}).log(level, message, attrs);
  }
}

}  // namespace velon
