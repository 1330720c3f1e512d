#include "apps/velon-companion/duration_text.h"

#include <cstdint>

namespace velon::cli {

namespace {

// whole, then the fraction of `unit` without trailing zeros: (1500, 1000) -> "1.5".
std::string decimal(std::uint64_t value, std::uint64_t unit) {
  std::string text = std::to_string(value / unit);
  std::uint64_t rest = value % unit;
  if (rest == 0) return text;
  std::string fraction = std::to_string(rest + unit).substr(1);  // leading zeros kept
  while (fraction.back() == '0') fraction.pop_back();
  return text + "." + fraction;
}

}  // namespace

std::string durationText(std::chrono::nanoseconds d) {
  if (d.count() == 0) return "0s";
  std::string sign = d.count() < 0 ? "-" : "";
  // The magnitude as unsigned, so that the most negative duration has one too.
  std::uint64_t ns = d.count() < 0 ? 0 - static_cast<std::uint64_t>(d.count()) : static_cast<std::uint64_t>(d.count());
  constexpr std::uint64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
  constexpr std::uint64_t kMinute = 60 * kSecond, kHour = 60 * kMinute;
  if (ns < kMicro) return sign + std::to_string(ns) + "ns";
  if (ns < kMilli) return sign + decimal(ns, kMicro) + "µs";
  if (ns < kSecond) return sign + decimal(ns, kMilli) + "ms";
  std::string text = sign;
  if (ns >= kHour) text += std::to_string(ns / kHour) + "h";
  if (ns >= kMinute) text += std::to_string(ns % kHour / kMinute) + "m";
  return text + decimal(ns % kMinute, kSecond) + "s";
}

}  // namespace velon::cli
