/*
 * Checks the tray's DPI arithmetic, where 96 DPI is the base and the rounding direction matters.
 */
#include "logic/dpi.h"

#include <gtest/gtest.h>

namespace velon::tray {
namespace {

TEST(Dpi, ScaleTruncates) {
  struct Case { int value; unsigned dpi; int expected; };
  // Fractions are dropped: 7 at 120 DPI is 8.75 and gives 8, and 1 at 95 gives 0.
  const Case cases[] = {{472, 144, 708}, {472, 96, 472}, {32, 120, 40}, {7, 120, 8}, {24, 168, 42}, {1, 95, 0}};
  for (const auto& c : cases) EXPECT_EQ(scale(c.value, c.dpi), c.expected) << c.value << "@" << c.dpi;
}

TEST(Dpi, FontHeights) {
  struct Case { int points; unsigned dpi; int expected; };
  // Heights are negative and truncate towards zero: 11 points at 96 DPI is 14.67 pixels, so -14.
  const Case cases[] = {{9, 96, -12}, {11, 96, -14}, {36, 96, -48}, {9, 144, -18}, {11, 120, -18}, {9, 120, -15}};
  for (const auto& c : cases) EXPECT_EQ(fontHeight(c.points, c.dpi), c.expected) << c.points << "@" << c.dpi;
}

TEST(Dpi, MeasuredHeightsRoundUp) {
  struct Case { int pixels; unsigned dpi; int expected; };
  // 19 pixels at 120 DPI is 15.2 units and becomes 16, which scales back to 20.
  const Case cases[] = {{19, 120, 16}, {15, 96, 15}, {30, 144, 20}, {31, 144, 21}, {0, 120, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(unitsFromPixels(c.pixels, c.dpi), c.expected) << c.pixels << "@" << c.dpi;
    // Scaling the units back never gives fewer pixels than were measured.
    EXPECT_GE(scale(unitsFromPixels(c.pixels, c.dpi), c.dpi), c.pixels);
  }
}

TEST(Dpi, UnknownDpiCountsAs96AndWindowsAreCentred) {
  EXPECT_EQ(effectiveDpi(0), 96u);
  EXPECT_EQ(effectiveDpi(144), 144u);
  // Half the spare width: (1920 - 356) / 2 = 782.
  EXPECT_EQ(centred(0, 1920, 356), 782);
  EXPECT_EQ(centred(1920, 1280, 400), 2360);  // a second monitor to the right
}

}  // namespace
}  // namespace velon::tray
