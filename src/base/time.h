#pragma once
// Wall-clock times with nanoseconds and their RFC 3339 texts.

#include <chrono>
#include <compare>
#include <cstdint>
#include <limits>
#include <ratio>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace velon {

// A point in time as whole seconds since 1970-01-01T00:00:00Z plus nanoseconds. Unlike a
// 64-bit count of nanoseconds this holds every RFC 3339 time (years 0000 to 9999) exactly.
// Arithmetic saturates at the ends of the range instead of wrapping.
class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z, which stands for "not set".
  constexpr Time() = default;

  // Any clock reading or calendar time (implicit, so that system_clock and sys_days work as
  // they would for a std::chrono time point).
  template <class Duration>
  constexpr Time(std::chrono::sys_time<Duration> t) {  // NOLINT(google-explicit-constructor)
    auto since = t.time_since_epoch();
    auto whole = std::chrono::floor<std::chrono::seconds>(since);
    seconds_ = whole.count();
    nanos_ = static_cast<std::int32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - whole).count());
  }

  // nanos may be any value; it is carried into the seconds.
  static constexpr Time fromUnix(std::int64_t seconds, std::int64_t nanos = 0) {
    return Time(seconds, 0).shifted(nanos / kNanosPerSecond, nanos % kNanosPerSecond);
  }

  constexpr std::int64_t unixSeconds() const { return seconds_; }
  constexpr std::int32_t nanosOfSecond() const { return nanos_; }  // 0 to 999,999,999

  friend constexpr bool operator==(const Time&, const Time&) = default;
  friend constexpr std::strong_ordering operator<=>(const Time&, const Time&) = default;

  template <class Rep, class Period>
  constexpr Time& operator+=(std::chrono::duration<Rep, Period> d) {
    auto [s, ns, beyond] = split(d);
    *this = beyond ? (d.count() > 0 ? last() : first()) : shifted(s, ns);
    return *this;
  }
  template <class Rep, class Period>
  constexpr Time& operator-=(std::chrono::duration<Rep, Period> d) {
    auto [s, ns, beyond] = split(d);
    if (beyond) {
      *this = d.count() > 0 ? first() : last();
    } else if (s == std::numeric_limits<std::int64_t>::min()) {
      // -s would overflow: subtract it as max + 1.
      *this = shifted(std::numeric_limits<std::int64_t>::max(), -ns).shifted(1, 0);
    } else {
      *this = shifted(-s, -ns);
    }
    return *this;
  }
  template <class Rep, class Period>
  friend constexpr Time operator+(Time t, std::chrono::duration<Rep, Period> d) {
    return t += d;
  }
  template <class Rep, class Period>
  friend constexpr Time operator+(std::chrono::duration<Rep, Period> d, Time t) {
    return t += d;
  }
  template <class Rep, class Period>
  friend constexpr Time operator-(Time t, std::chrono::duration<Rep, Period> d) {
    return t -= d;
  }

  // The distance from b to a; saturates at the limits of std::chrono::nanoseconds (about 292
  // years either way), which keeps comparisons with shorter durations right.
  friend constexpr std::chrono::nanoseconds operator-(Time a, Time b) {
    constexpr auto kMin = std::chrono::nanoseconds::min();
    constexpr auto kMax = std::chrono::nanoseconds::max();
    std::int64_t s = 0;
    if (__builtin_sub_overflow(a.seconds_, b.seconds_, &s)) return a < b ? kMin : kMax;
    std::int64_t ns = std::int64_t{a.nanos_} - b.nanos_;  // within (-1e9, 1e9)
    // Give both parts the same sign, so that scaling overflows only when the sum would.
    if (s < 0 && ns > 0) {
      s += 1;
      ns -= kNanosPerSecond;
    } else if (s > 0 && ns < 0) {
      s -= 1;
      ns += kNanosPerSecond;
    }
    std::int64_t out = 0;
    if (__builtin_mul_overflow(s, kNanosPerSecond, &out) || __builtin_add_overflow(out, ns, &out)) {
      return a < b ? kMin : kMax;
    }
    return std::chrono::nanoseconds{out};
  }

 private:
  static constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
  static constexpr std::int64_t kZeroUnixSeconds = -62'135'596'800;  // 0001-01-01T00:00:00Z

  constexpr Time(std::int64_t seconds, std::int32_t nanos) : seconds_(seconds), nanos_(nanos) {}

  static constexpr Time last() {
    return Time(std::numeric_limits<std::int64_t>::max(), static_cast<std::int32_t>(kNanosPerSecond - 1));
  }
  static constexpr Time first() { return Time(std::numeric_limits<std::int64_t>::min(), 0); }

  // A duration as whole seconds and the nanoseconds left over, both with the duration's sign;
  // `beyond` when its seconds do not fit in 64 bits (any time moved by it leaves the range).
  struct Parts {
    std::int64_t seconds;
    std::int64_t nanos;
    bool beyond;
  };
  template <class Rep, class Period>
  static constexpr Parts split(std::chrono::duration<Rep, Period> d) {
    static_assert(std::is_integral_v<Rep>, "times move by whole units only");
    static_assert(Period::num == 1 || Period::den == 1, "use a duration of whole or 1/n seconds");
    if constexpr (Period::den == 1) {
      std::int64_t s = 0;
      bool beyond = __builtin_mul_overflow(d.count(), Period::num, &s);
      return {s, 0, beyond};
    } else {
      auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
      auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole);
      return {whole.count(), rest.count(), false};
    }
  }

  // This time moved by s seconds and ns nanoseconds (|ns| below one second); saturates.
  constexpr Time shifted(std::int64_t s, std::int64_t ns) const {
    std::int64_t secs = 0;
    bool overflow = __builtin_add_overflow(seconds_, s, &secs);
    std::int64_t n = nanos_ + ns;
    if (n >= kNanosPerSecond) {
      n -= kNanosPerSecond;
      overflow = __builtin_add_overflow(secs, 1, &secs) || overflow;
    } else if (n < 0) {
      n += kNanosPerSecond;
      overflow = __builtin_sub_overflow(secs, 1, &secs) || overflow;
    }
    if (overflow) return s > 0 || (s == 0 && ns > 0) ? last() : first();
    return Time(secs, static_cast<std::int32_t>(n));
  }

  std::int64_t seconds_ = kZeroUnixSeconds;
  std::int32_t nanos_ = 0;
};

// The zero time means "not set"; it is written as 0001-01-01T00:00:00Z and read back as zero.
// It is not the Unix epoch: 1970-01-01T00:00:00Z is an ordinary time.
inline constexpr Time kZeroTime{};
inline constexpr bool isZero(Time t) { return t == kZeroTime; }

Time now();

// UTC with "Z", fraction of up to nine digits with trailing zeros dropped (none when zero).
std::string formatRfc3339(Time t);

// Accepts "Z" or a numeric offset, with or without a fraction of one digit or more; digits
// beyond nanoseconds are cut off. Rejects anything else (the error text names the bad input).
Result<Time> parseRfc3339(std::string_view text);

}  // namespace velon
