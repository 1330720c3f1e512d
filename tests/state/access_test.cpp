/*
 * Builds binary security identifiers byte by byte and compares their text form, and the access
 * string assembled from them, with strings written out in full.
 */
#include "state/access.h"

#include <gtest/gtest.h>

namespace velon::state {
namespace {

// Lays out the revision, the sub-authority count, six authority bytes high byte first, then four
// bytes per sub-authority, low byte first. sid(1, 5, {18}) gives 01 01 00 00 00 00 00 05 12 00 00
// 00.
Sid sid(std::uint8_t revision, std::uint64_t authority, std::vector<std::uint32_t> subs) {
  Sid s;
  s.bytes = {revision, static_cast<std::uint8_t>(subs.size())};
  for (int shift = 40; shift >= 0; shift -= 8) s.bytes.push_back(static_cast<std::uint8_t>(authority >> shift));
  for (std::uint32_t sub : subs) {
    for (int shift = 0; shift < 32; shift += 8) s.bytes.push_back(static_cast<std::uint8_t>(sub >> shift));
  }
  return s;
}

TEST(SidText, StandardForm) {
  EXPECT_EQ(sid(1, 5, {18}).text(), "S-1-5-18");
  EXPECT_EQ(sid(1, 5, {32, 545}).text(), "S-1-5-32-545");
  EXPECT_EQ(sid(1, 5, {21, 3623811015, 3361044348, 30300820, 1013}).text(),
            "S-1-5-21-3623811015-3361044348-30300820-1013");
  EXPECT_EQ(sid(1, 1, {0}).text(), "S-1-1-0");
  // 4294967295 is the largest 32-bit authority and still prints in decimal; the next case needs
  // more bits and prints as twelve hex digits.
  EXPECT_EQ(sid(1, 0x0000FFFFFFFF, {1}).text(), "S-1-4294967295-1");
  EXPECT_EQ(sid(1, 0x010203040506, {7}).text(), "S-1-0x010203040506-7");
}

TEST(SidText, MalformedBuffersDoNotReadPastTheEnd) {
  EXPECT_EQ(Sid{}.text(), "S-?");
  Sid shortSid = sid(1, 5, {32, 545});
  shortSid.bytes.resize(14);  // claims two sub-authorities, holds one and a half
  EXPECT_EQ(shortSid.text(), "S-1-5-32");
}

TEST(ControlTokenSddl, SystemAndAdministratorsThenEachUserInOrder) {
  EXPECT_EQ(controlTokenSddl({}), "D:P(A;;FA;;;SY)(A;;FA;;;BA)");
  // The repeated identifier yields two entries: duplicates are neither merged nor moved.
  EXPECT_EQ(controlTokenSddl({sid(1, 5, {32, 545}), sid(1, 5, {21, 1, 2, 3, 1001}), sid(1, 5, {32, 545})}),
            "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;S-1-5-32-545)(A;;FR;;;S-1-5-21-1-2-3-1001)"
            "(A;;FR;;;S-1-5-32-545)");
}

}  // namespace
}  // namespace velon::state
