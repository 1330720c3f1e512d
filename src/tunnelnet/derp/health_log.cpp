#include "tunnelnet/derp/health_log.h"

namespace velon::tunnelnet::derp {

std::optional<HealthLog::Entry> HealthLog::take(std::string_view problem, Clock::time_point now) {
  if (lastLogged_ && now - *lastLogged_ < interval_) {
    ++skipped_;
    return std::nullopt;
  }
  lastLogged_ = now;
  Entry entry{shortPrefix(problem, kHealthTextShown), skipped_};
  skipped_ = 0;
  return entry;
}

std::string shortPrefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  // Back up over continuation bytes (10xxxxxx) to the start of the sequence they belong to.
  for (std::size_t back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80; ++back) {
    --end;
  }
  return std::string(text.substr(0, end)) + "...";
}

}  // namespace velon::tunnelnet::derp
