// Quoting, base64url and RFC 3339 times.
#include <gtest/gtest.h>

#include "base/base64url.h"
#include "base/quote.h"
#include "base/time.h"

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

TEST(Base64Url, RoundTripsAndRejectsBadText) {
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\xfe\xfd"}) {
    std::string enc = base64UrlEncode(s);
    EXPECT_EQ(enc.find('='), std::string::npos);
    auto dec = base64UrlDecode(enc);
    ASSERT_TRUE(dec) << s;
    EXPECT_EQ(std::string(dec->begin(), dec->end()), s);
  }
  EXPECT_EQ(base64UrlEncode(std::string("\xfb\xff", 2)), "-_8");
  for (const char* bad : {"Zg==", "Z", "a+b/", "Zh", "ab$c"}) EXPECT_FALSE(base64UrlDecode(bad)) << bad;
}

TEST(Rfc3339, FormatsUtcAndDropsTrailingZeros) {
  Time t = sys_days{2026y / 12 / 14} + 4h + 17min + 1s;
  EXPECT_EQ(formatRfc3339(t), "2026-12-14T04:17:01Z");
  EXPECT_EQ(formatRfc3339(t + 120ms), "2026-12-14T04:17:01.12Z");
  EXPECT_EQ(formatRfc3339(t + 1ns), "2026-12-14T04:17:01.000000001Z");
  EXPECT_EQ(formatRfc3339(kZeroTime), "0001-01-01T00:00:00Z");
}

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
  };
  for (const auto& c : good) {
    auto r = parseRfc3339(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.text;
  }
  for (const char* bad : {"", "2026-12-14", "2026-12-14 04:17:01Z", "2026-12-14T04:17:01", "2026-13-14T04:17:01Z",
                          "2026-02-30T04:17:01Z", "2026-12-14T24:00:00Z", "2026-12-14T04:17:01.Z",
                          "2026-12-14T04:17:01.1234567890Z", "2026-12-14T04:17:01+0100", "2026-12-14T04:17:01Zx",
                          "yesterday"}) {
    EXPECT_FALSE(parseRfc3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace velon
