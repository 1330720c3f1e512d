// Quoting, console text, case folding, base64url and RFC 3339 times.
#include <gtest/gtest.h>

#include "base/base64url.h"
#include "base/case_fold.h"
#include "base/quote.h"
#include "base/time.h"

#include <cstdint>
#include <limits>

namespace velon {
namespace {

using namespace std::chrono;

TEST(Quote, EscapesLikeTheMessagesShowThem) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Run", "\"Run\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tnl\n", "\"tab\\tnl\\n\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff", "\"\\xff\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {std::string("nul\0", 4), "\"nul\\x00\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

TEST(CutOutsideText, KeepsWholeCharactersAndSaysHowMuchWasLeftOut) {
  EXPECT_EQ(cutOutsideText("short", 5), "short");
  // The limit counts only the kept text, in bytes, and the note comes on top: 6 bytes cut at 4
  // keep "long" and leave out 2.
  EXPECT_EQ(cutOutsideText("longer", 4), "long... (2 more bytes)");
  // "é" is two bytes: it is not split.
  EXPECT_EQ(cutOutsideText("ab\xC3\xA9", 3), "ab... (2 more bytes)");
  // An invalid byte counts as one.
  EXPECT_EQ(cutOutsideText("\xFF\xFFxyz", 2), "\xFF\xFF... (3 more bytes)");
}

// Control characters are escaped, but quotes and backslashes pass unchanged, so the result is for
// reading and can't be turned back: a typed backslash and n looks like an escaped newline.
TEST(Printable, EscapesWhatWouldDriveTheTerminalAndNothingElse) {
  // Some literals are split in two because a hex escape takes in all hex digits that follow it: in
  // one piece, \x9b and 31m would read as the single escape \x9b31.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Pixel 8", "Pixel 8"},
      {"Büro \"Süd\" C:\\", "Büro \"Süd\" C:\\"},  // quotes and backslashes as they are
      {"\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\a\\x1b[2J"},  // window title, clear screen
      {"line\nfake line\r", "line\\nfake line\\r"},
      {"\xc2\x9b" "31m", "\\u009b31m"},          // the one-byte CSI of C1
      {"ab\xe2\x80\xae" "dc", "ab\\u202edc"},        // right-to-left override
      {"\xff\xfe", "\\xff\\xfe"},
  };
  // A failure prints the input through quote, so the control sequences under test don't act on the
  // terminal that shows the result.
  for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.out) << quote(c.in);
}

// Folding maps one character to one character, so ß does not equal ss, yet the byte lengths may
// differ: the Kelvin sign takes three bytes and equals the one-byte k. Comparing lengths first
// would therefore be wrong. A byte that isn't UTF-8 equals only itself, so \xff and \xfe stay
// different.
TEST(CaseFold, SimpleUnicodeFoldingOfWholeNames) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"Pixel", "pIXEL", true},
      {"\xc8\x98TEFAN", "\xc8\x99tefan", true},                   // Ș ș, Latin Extended-B
      {"\xce\xa3\xce\x9f\xce\xa6\xce\x99\xce\x91\xce\xa3",  // ΣΟΦΙΑΣ
       "\xcf\x83\xce\xbf\xcf\x86\xce\xb9\xce\xb1\xcf\x82", true},  // σοφιας with final ς
      {"\xce\x88\xce\xbb\xce\xbb\xce\xb7", "\xce\xad\xce\xbb\xce\xbb\xce\xb7", true},  // Έλλη έλλη
      {"\xd4\xb1\xd5\xb6\xd5\xab", "\xd5\xa1\xd5\xb6\xd5\xab", true},                    // Armenian Ա ա
      {"\xe1\xb2\x90", "\xe1\x83\x90", true},                   // Georgian Mtavruli Ა ა
      {"\xe1\xba\x9e", "\xc3\x9f", true},                        // ẞ ß
      {"\xe2\x84\xaa", "k", true},                                 // Kelvin sign
      {"\xc7\x85", "\xc7\x86", true},                              // title case ǅ ǆ
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8", true},         // Deseret
      {"\xc3\x9f", "ss", false},                                    // full folding only
      {"\xc4\xb0", "i", false},                                     // İ folds only in Turkic rules
      {"Pixel", "Pixels", false},
      {"a\xff", "A\xff", true},                                     // the same stray byte
      {"a\xff", "a\xfe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(equalFold(c.a, c.b), c.equal) << quote(c.a) << " " << quote(c.b);
}

TEST(Base64Url, RoundTripsAndRejectsBadText) {
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\xfe\xfd"}) {
    std::string enc = base64UrlEncode(s);
    EXPECT_EQ(enc.find('='), std::string::npos);
    auto dec = base64UrlDecode(enc);
    ASSERT_TRUE(dec) << s;
    EXPECT_EQ(std::string(dec->begin(), dec->end()), s);
  }
  // The bits 111110 111111 1111 are 62, 63 and, filled up with two zero bits, 60, which gives "-",
  // "_" and "8".
  EXPECT_EQ(base64UrlEncode(std::string("\xfb\xff", 2)), "-_8");
  // Refused are padding, a lone character (6 bits make no byte), the + and / of plain base64,
  // leftover bits that aren't zero ("Zg" is f, "Zh" has its last bit set) and a character outside
  // the alphabet.
  for (const char* bad : {"Zg==", "Z", "a+b/", "Zh", "ab$c"}) EXPECT_FALSE(base64UrlDecode(bad)) << bad;
}

TEST(Rfc3339, FormatsUtcAndDropsTrailingZeros) {
  Time t = sys_days{2026y / 12 / 14} + 4h + 17min + 1s;
  EXPECT_EQ(formatRfc3339(t), "2026-12-14T04:17:01Z");
  EXPECT_EQ(formatRfc3339(t + 120ms), "2026-12-14T04:17:01.12Z");
  EXPECT_EQ(formatRfc3339(t + 1ns), "2026-12-14T04:17:01.000000001Z");
  EXPECT_EQ(formatRfc3339(kZeroTime), "0001-01-01T00:00:00Z");
}

// The offset is taken off to get UTC: 23:47:01-04:30 on the 13th is 04:17:01 on the 14th. The long
// fractions have more digits than a 64-bit integer holds, so reading them whole would overflow.
TEST(Rfc3339, ParsesOffsetsAndFractionsAndRejectsTheRest) {
  Time t = sys_days{2026y / 12 / 14} + 4h + 17min + 1s;
  struct Case {
    const char* text;
    Time want;
  } good[] = {
      {"2026-12-14T04:17:01Z", t},
      {"2026-12-14T05:17:01+01:00", t},
      {"2026-12-13T23:47:01-04:30", t},
      {"2026-12-14T04:17:01.5Z", t + 500ms},
      {"2026-12-14T04:17:01.123456789Z", t + 123456789ns},
      {"0001-01-01T00:00:00Z", kZeroTime},
      {"0001-01-01T01:00:00+01:00", kZeroTime},
      // Beyond nanoseconds the digits are cut off, never rounded.
      {"2026-12-14T04:17:01.1234567899Z", t + 123456789ns},
      {"2026-12-14T04:17:01.000000000999999999999Z", t},
      {"2026-12-14T04:17:01.99999999999999999999999999999Z", t + 999999999ns},
  };
  for (const auto& c : good) {
    auto r = parseRfc3339(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.text;
  }
  // Among the faults are a month 13, a day the month doesn't have, hour 24, a point with no digit
  // after it, an offset without its colon and text after the zone.
  for (const char* bad : {"", "2026-12-14", "2026-12-14 04:17:01Z", "2026-12-14T04:17:01", "2026-13-14T04:17:01Z",
                          "2026-02-30T04:17:01Z", "2026-12-14T24:00:00Z", "2026-12-14T04:17:01.Z",
                          "2026-12-14T04:17:01.Zx", "2026-12-14T04:17:01+0100", "2026-12-14T04:17:01Zx",
                          "yesterday"}) {
    EXPECT_FALSE(parseRfc3339(bad)) << bad;
  }
}

// Seconds are rounded down, so the nanoseconds are not negative: one nanosecond before 1970 is
// second -1 with 999999999. The 1677 and 2262 cases lie one nanosecond outside what a signed
// 64-bit count of nanoseconds from 1970 can hold.
TEST(Rfc3339, EveryYearOfTheFormatRoundTripsExactly) {
  struct Case {
    const char* text;
    std::int64_t unixSeconds;
    std::int32_t nanos;
  } cases[] = {
      {"0001-01-01T00:00:00.000000001Z", -62135596800, 1},
      {"0001-03-01T12:00:00Z", -62130456000, 0},
      {"1600-01-01T00:00:00Z", -11676096000, 0},
      {"1677-09-21T00:12:43.145224191Z", -9223372037, 145224191},  // just below the old limit
      {"1969-12-31T23:59:59.999999999Z", -1, 999999999},
      {"1970-01-01T00:00:00Z", 0, 0},
      {"2000-02-29T23:59:59.5Z", 951868799, 500000000},
      {"2262-04-11T23:47:16.854775808Z", 9223372036, 854775808},  // just above the old limit
      {"2300-01-01T00:00:00Z", 10413792000, 0},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999999999},
  };
  for (const auto& c : cases) {
    auto r = parseRfc3339(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().text();
    EXPECT_EQ(r->unixSeconds(), c.unixSeconds) << c.text;
    EXPECT_EQ(r->nanosOfSecond(), c.nanos) << c.text;
    EXPECT_EQ(*r, Time::fromUnix(c.unixSeconds, c.nanos)) << c.text;
    // The first case is one nanosecond after the zero time, so isZero has to look at the
    // nanoseconds too.
    EXPECT_FALSE(isZero(*r)) << c.text;
    EXPECT_EQ(formatRfc3339(*r), c.text);
  }
  // Offsets may carry a time just outside the four-digit years; it still reads and orders.
  auto early = parseRfc3339("0001-01-01T00:00:00+00:01");
  ASSERT_TRUE(early);
  EXPECT_LT(*early, kZeroTime);
  EXPECT_EQ(formatRfc3339(*early), "0000-12-31T23:59:00Z");
}

TEST(Time, TheZeroTimeIsNotTheEpoch) {
  EXPECT_TRUE(isZero(Time{}));
  EXPECT_EQ(formatRfc3339(Time{}), "0001-01-01T00:00:00Z");
  Time epoch = sys_seconds{};
  EXPECT_FALSE(isZero(epoch));
  EXPECT_EQ(epoch, Time::fromUnix(0));
  EXPECT_EQ(formatRfc3339(epoch), "1970-01-01T00:00:00Z");
  EXPECT_LT(kZeroTime, epoch);
}

TEST(Time, ArithmeticWithDurationsCarriesAndSaturates) {
  const Time t = parseRfc3339("2026-12-14T04:17:01.25Z").value();
  // 400 times 365 days are 97 leap days short of 400 years, hence 8 September and not 14 December
  // 2426. fromUnix carries nanoseconds outside one second into the seconds: -1 s and 1'500'000'000
  // ns make 0.5 s.
  struct Case {
    Time got;
    const char* want;
  } cases[] = {
      {t + 750ms, "2026-12-14T04:17:02Z"},
      {t - 250000001ns, "2026-12-14T04:17:00.999999999Z"},
      {t + hours(24 * 365 * 400), "2426-09-08T04:17:01.25Z"},  // beyond what nanoseconds can count
      {t - nanoseconds::max(), "1734-09-04T04:29:44.395224193Z"},
      {t - nanoseconds::min(), "2319-03-26T04:04:18.104775808Z"},
      {Time::fromUnix(-1, 1'500'000'000), "1970-01-01T00:00:00.5Z"},
      {Time::fromUnix(0, -1), "1969-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatRfc3339(c.got), c.want);

  // At the ends of the range times stop instead of wrapping around.
  const Time last = Time::fromUnix(std::numeric_limits<std::int64_t>::max(), 999'999'999);
  const Time first = Time::fromUnix(std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(last + 1ns, last);
  EXPECT_EQ(last + seconds::max(), last);
  EXPECT_EQ(t + hours::max(), last);
  EXPECT_EQ(first - 1ns, first);
  // The smallest duration has no positive counterpart in its type, so subtracting it can't be done
  // by adding its negative.
  EXPECT_EQ(t - seconds::min(), last);
  EXPECT_EQ(Time::fromUnix(-1) + seconds::min(), first);
  EXPECT_EQ(t - hours::max(), first);
  EXPECT_GT(last - 1ns, t);
}

// A 64-bit nanosecond count reaches about 292 years, so 2026 to 2300 still comes out exactly,
// while year 1 to 9999 stops at the limit. In the last two cases even the difference in whole
// seconds overflows 64 bits.
TEST(Time, DifferenceIsExactWithinRangeAndSaturatesBeyond) {
  const Time t = parseRfc3339("2026-12-14T04:17:01.25Z").value();
  struct Case {
    Time a, b;
    nanoseconds want;
  } cases[] = {
      {t + 120s, t, 120s},
      {t, t + 120s + 1ns, -120s - 1ns},
      {t + 1ns, t - 999999999ns, 1s},
      {t + nanoseconds::max(), t, nanoseconds::max()},
      {t + nanoseconds::min(), t, nanoseconds::min()},
      {parseRfc3339("2300-01-01T00:00:00Z").value(), t, 8'616'570'178'750'000'000ns},
      {parseRfc3339("9999-12-31T23:59:59Z").value(), kZeroTime, nanoseconds::max()},
      {kZeroTime, parseRfc3339("9999-12-31T23:59:59Z").value(), nanoseconds::min()},
      {Time::fromUnix(std::numeric_limits<std::int64_t>::max()), Time::fromUnix(-1), nanoseconds::max()},
      {Time::fromUnix(std::numeric_limits<std::int64_t>::min()), Time::fromUnix(1), nanoseconds::min()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a - c.b, c.want) << formatRfc3339(c.a) << " - " << formatRfc3339(c.b);
  }
}

TEST(Time, NowIsAnOrdinaryTimeOfTheClock) {
  Time before = system_clock::now();
  Time t = now();
  Time after = system_clock::now();
  EXPECT_LE(before, t);
  EXPECT_LE(t, after);
  EXPECT_FALSE(isZero(t));
  // The text carries as many of the nine digits as the reading needs, so nothing is lost on the
  // way back.
  EXPECT_EQ(parseRfc3339(formatRfc3339(t)).value(), t);
}

}  // namespace
}  // namespace velon
