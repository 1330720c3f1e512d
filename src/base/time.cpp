#include "base/time.h"

#include <cstdio>

namespace velon {

namespace {

using namespace std::chrono;

constexpr std::string_view kZeroText = "0001-01-01T00:00:00Z";

// sys_time<nanoseconds> spans 1678..2262; times outside are refused rather than wrapped.
constexpr int kMinYear = 1678;
constexpr int kMaxYear = 2261;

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

Time now() { return time_point_cast<nanoseconds>(system_clock::now()); }

std::string formatRfc3339(Time t) {
  if (isZero(t)) return std::string(kZeroText);
  sys_days day = floor<days>(t);
  year_month_day ymd{day};
  nanoseconds inDay = t - day;
  auto h = duration_cast<hours>(inDay);
  auto m = duration_cast<minutes>(inDay - h);
  auto s = duration_cast<seconds>(inDay - h - m);
  long long frac = (inDay - h - m - s).count();
  char buffer[64];
  int n = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02lld", int(ymd.year()),
                        unsigned(ymd.month()), unsigned(ymd.day()), int(h.count()), int(m.count()),
                        static_cast<long long>(s.count()));
  std::string out(buffer, static_cast<std::size_t>(n));
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, "%09lld", frac);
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
  if (!digits(text, 0, 4, y) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, mo) ||
      text[7] != '-' || !digits(text, 8, 2, d) || text[10] != 'T' || !digits(text, 11, 2, h) ||
      text[13] != ':' || !digits(text, 14, 2, mi) || text[16] != ':' || !digits(text, 17, 2, s)) {
    return fail(badTime(text, "not an RFC 3339 time"));
  }
  std::size_t pos = 19;
  long long frac = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    std::size_t n = pos - start;
    if (n == 0 || n > 9) return fail(badTime(text, "bad fractional second"));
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
  if (mo < 1 || mo > 12 || h > 23 || mi > 59 || s > 59) return fail(badTime(text, "field out of range"));
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return fail(badTime(text, "day out of range"));
  if (y == 1 && mo == 1 && d == 1 && h == 0 && mi == 0 && s == 0 && frac == 0 && offsetMinutes == 0) {
    return kZeroTime;
  }
  if (y < kMinYear || y > kMaxYear) return fail(badTime(text, "year out of range"));
  Time t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{frac} - minutes{offsetMinutes};
  return t;
}

}  // namespace velon
