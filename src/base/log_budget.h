#pragma once
// Log lines that outside input can cause at will (a refused connection, a rejected pairing
// proof) must not flood the log: a budget lets a burst of them through and then one per
// period, and counts the ones it held back so that the next line let through can tell how many.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "base/logger.h"

namespace velon {

class LogBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // burst lines at once, and one more for each period that passes (up to burst again).
  LogBudget(std::size_t burst, Clock::duration period, std::function<Clock::time_point()> clock = {});

  // Whether this line may be written: the number of lines held back since the last one that
  // was, or none when this one is held back too.
  std::optional<std::size_t> take();

  // Logs the line when the budget allows, with the attribute `suppressed` (the number held
  // back before it) when that is not zero.
  void log(const Logger& logger, LogLevel level, std::string_view message, std::initializer_list<LogAttr> attrs = {});

 private:
  const std::size_t burst_;
  const Clock::duration period_;
  const std::function<Clock::time_point()> clock_;
  std::mutex mutex_;
  std::size_t tokens_;
  Clock::time_point refilled_;
  std::size_t heldBack_ = 0;
};

// For refusals that may come many times a second: ten lines, then one a minute.
inline constexpr std::size_t kRefusalLogBurst = 10;
inline constexpr std::chrono::seconds kRefusalLogPeriod{60};

}  // namespace velon
