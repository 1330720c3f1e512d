#pragma once
// What a relay client logs of the relay's health reports. A relay may send them as long (up to
// the frame limit of 1 MiB) and as often as it likes, so a report is cut to a short prefix and
// at most one is logged per interval; the next one logged tells how many were left out.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velon::tunnelnet::derp {

inline constexpr std::chrono::milliseconds kHealthLogInterval{60'000};
// Enough for any genuine report ("overloaded; try another node").
inline constexpr std::size_t kHealthTextShown = 200;

class HealthLog {
 public:
  using Clock = std::chrono::steady_clock;

  explicit HealthLog(std::chrono::milliseconds interval = kHealthLogInterval) : interval_(interval) {}

  struct Entry {
    std::string problem;        // empty: healthy again; "..." ends a cut text
    std::uint64_t skipped = 0;  // reports left out since the last one logged
  };
  // What to log of this report, or nothing when the last one logged is too recent.
  std::optional<Entry> take(std::string_view problem, Clock::time_point now);

 private:
  std::chrono::milliseconds interval_;
  std::optional<Clock::time_point> lastLogged_;
  std::uint64_t skipped_ = 0;
};

// At most `limit` bytes of text, cut before a UTF-8 sequence rather than through it, with "..."
// after it when it was cut.
std::string shortPrefix(std::string_view text, std::size_t limit);

}  // namespace velon::tunnelnet::derp
