/*
 * Turns times into RFC 3339 text and back. Both directions go through a day number counted from
 * 1970-01-01: formatting splits the seconds into day and time of day and derives the date, while
 * parsing checks the text from left to right, then the field ranges, and builds the seconds from
 * the date. Output for the years 0000 to 9999 is accepted by the parser.
 */
#include "base/time.h"

#include <cstdio>

namespace velon {

namespace {

using namespace std::chrono;

constexpr std::int64_t kSecondsPerDay = 86'400;

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and back. Plain 64-bit
// arithmetic (std::chrono::days may be 32 bits wide, and saturated times reach far beyond it).
constexpr std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so that the leap day falls at the end: January and February
  // belong to the year before. 1970-01-01 gives y 1969, era 4, yoe 369, doy 306 and doe 135,080; 4
  // * 146,097 + 135,080 - 719,468 is 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: y = -1
  // gives era -1 and yoe 399, never a negative yoe.
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  auto yoe = static_cast<unsigned>(y - era * 400);
  unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + static_cast<std::int64_t>(doe) - 719'468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

constexpr Civil civilFromDays(std::int64_t z) {
  z += 719'468;
  std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  auto doe = static_cast<unsigned>(z - era * 146'097);
  // Takes the leap days out before dividing by 365. The last day of an era, 146,096, becomes
  // 146,096 - 100 + 4 - 1 = 145,999 and yields 399; undivided by these corrections it would yield
  // 400.
  unsigned yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  unsigned d = doy - (153 * mp + 2) / 5 + 1;
  unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February go back to the calendar year they were taken from.
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

static_assert(daysFromCivil(1970, 1, 1) == 0);
// Ties the zero time's constant in the header to this calendar arithmetic.
static_assert(daysFromCivil(1, 1, 1) * kSecondsPerDay == Time().unixSeconds());
static_assert(civilFromDays(daysFromCivil(9999, 12, 31)).year == 9999);

// Reads exactly n decimal digits, with no sign or space allowed; out is left unchanged on failure.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

Error badTime(std::string_view text, std::string_view why) {
  return Error("parsing time \"" + std::string(text) + "\": " + std::string(why));
}

}  // namespace

Time now() { return system_clock::now(); }

std::string formatRfc3339(Time t) {
  std::int64_t secs = t.unixSeconds();
  std::int64_t dayNumber = secs / kSecondsPerDay;
  std::int64_t inDay = secs % kSecondsPerDay;
  // Before 1970 the remainder is negative: -1 second gives day 0 and -1, corrected to day -1 and
  // 86,399, which is 1969-12-31T23:59:59Z.
  if (inDay < 0) {
    inDay += kSecondsPerDay;
    --dayNumber;
  }
  Civil date = civilFromDays(dayNumber);
  // Years outside 0000-9999 come only from arithmetic far off any real clock; they are written
  // with their sign and all their digits rather than cut.
  char year[32];
  if (date.year < 0) {
    // The sign is written apart so that the padding counts digits only: year -5 becomes "-0005".
    std::snprintf(year, sizeof year, "-%04lld", static_cast<long long>(-date.year));
  } else {
    std::snprintf(year, sizeof year, "%04lld", static_cast<long long>(date.year));
  }
  char buffer[96];
  int n = std::snprintf(buffer, sizeof buffer, "%s-%02u-%02uT%02d:%02d:%02d", year, date.month, date.day,
                        static_cast<int>(inDay / 3600), static_cast<int>(inDay / 60 % 60),
                        static_cast<int>(inDay % 60));
  std::string out(buffer, static_cast<std::size_t>(n));
  if (t.nanosOfSecond() != 0) {
    char f[16];
    // Padding to nine digits keeps the leading zeros: 5,000,000 ns becomes "005000000", then
    // ".005" once trimmed.
    std::snprintf(f, sizeof f, "%09d", static_cast<int>(t.nanosOfSecond()));
    std::string fraction(f);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    out += '.';
    out += fraction;
  }
  out += 'Z';
  return out;
}

Result<Time> parseRfc3339(std::string_view text) {
  int y, mo, d, h, mi, s;
  // The length test comes before the fixed positions are indexed; digits checks its own bounds.
  if (!digits(text, 0, 4, y) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, mo) ||
      text[7] != '-' || !digits(text, 8, 2, d) || text[10] != 'T' || !digits(text, 11, 2, h) ||
      text[13] != ':' || !digits(text, 14, 2, mi) || text[16] != ':' || !digits(text, 17, 2, s)) {
    return fail(badTime(text, "not an RFC 3339 time"));
  }
  std::size_t pos = 19;
  std::int64_t frac = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    // Any number of digits is consumed, but nine are used, padded with zeros: ".5" is 500,000,000
    // ns.
    std::size_t n = pos - start;
    if (n == 0) return fail(badTime(text, "bad fractional second"));
    // Digits below a nanosecond are cut off, not rounded, so a time never moves forward.
    for (std::size_t i = 0; i < 9; ++i) frac = frac * 10 + (i < n ? text[start + i] - '0' : 0);
  }
  int offsetMinutes = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
      return fail(badTime(text, "bad time zone offset"));
    }
    offsetMinutes = (oh * 60 + om) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return fail(badTime(text, "missing time zone"));
  }
  if (pos != text.size()) return fail(badTime(text, "extra text after time"));
  // A leap second written as 60 is refused too.
  if (mo < 1 || mo > 12 || h > 23 || mi > 59 || s > 59) return fail(badTime(text, "field out of range"));
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Catches days that the month lacks, such as 2023-02-29.
  if (!ymd.ok()) return fail(badTime(text, "day out of range"));
  // The offset is how far local time runs ahead of UTC, so it is subtracted: 12:00:00+02:00 is
  // 10:00:00Z.
  std::int64_t secs = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * kSecondsPerDay +
                      h * 3600 + mi * 60 + s - std::int64_t{offsetMinutes} * 60;
  return Time::fromUnix(secs, frac);
}

}  // namespace velon
