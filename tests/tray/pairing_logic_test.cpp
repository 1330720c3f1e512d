/*
 * Compares the calculations behind the pairing window with exact results: the countdown text, the
 * place of the code, its dark rectangles and the choice of a new phone. Time left, DPI and known
 * keys are passed in as values, so no window or clock is needed.
 */
#include "logic/pairing_logic.h"

#include <gtest/gtest.h>

namespace velon::tray {
namespace {

using namespace std::chrono;

// No text means expired: zero left already counts as that, while a single nanosecond still shows
// 0:00.
struct CountdownCase {
  nanoseconds left;
  std::optional<std::string> text;
};

TEST(Countdown, RoundsToTheNearestSecondAndEndsAtExpiry) {
  const CountdownCase cases[] = {
      {milliseconds(299'600), "This code expires in 5:00"},
      {seconds(61), "This code expires in 1:01"},
      {milliseconds(400), "This code expires in 0:00"},
      {milliseconds(500), "This code expires in 0:01"},  // halves away from zero
      {milliseconds(1'499), "This code expires in 0:01"},
      {minutes(10), "This code expires in 10:00"},
      {milliseconds(599'500), "This code expires in 10:00"},
      {nanoseconds(1), "This code expires in 0:00"},
      {nanoseconds(0), std::nullopt},
      {seconds(-3), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(countdownText(c.left), c.text) << c.left.count();
}

struct PlacementCase {
  int size;
  unsigned dpi;
  CodePlacement expected;
};

// At 96 DPI the code gets a 220-pixel area in a 340-pixel width, both scaled with the DPI.
// Divisions round down: 177 modules get 220 / 177 = 1 pixel each, left (340 - 177) / 2 = 81 and
// top 24 + 43 / 2 = 45.
TEST(CodePlacement, ModuleSizeAndCentring) {
  const PlacementCase cases[] = {
      {41, 96, {5, 67, 31}},     // 205-pixel square, top 24 + 7
      {21, 96, {10, 65, 29}},    // 220 / 21 = 10, 210 pixels
      {41, 144, {8, 91, 37}},    // A = 330, m = 8, 328 pixels; top 36 + 1; (510 - 328) / 2
      {57, 120, {4, 98, 53}},    // A = 275, m = 4, 228 pixels; top 30 + 23; (425 - 228) / 2
      {177, 96, {1, 81, 45}},    // the largest symbol still gets one pixel per module
  };
  for (const auto& c : cases) {
    CodePlacement p = placeCode(c.size, c.dpi, 24);
    EXPECT_EQ(p.module, c.expected.module) << c.size << "@" << c.dpi;
    EXPECT_EQ(p.left, c.expected.left) << c.size << "@" << c.dpi;
    EXPECT_EQ(p.top, c.expected.top) << c.size << "@" << c.dpi;
  }
}

TEST(CodePlacement, OneRectanglePerDarkModule) {
  ModuleGrid grid{21, std::vector<bool>(21 * 21, false)};
  grid.dark[0] = true;              // row 0, column 0
  grid.dark[2 * 21 + 20] = true;    // row 2, column 20
  auto rects = codeRectangles(grid, 96, 24);
  ASSERT_EQ(rects.size(), 2u);
  EXPECT_EQ(rects[0], (PixelRect{65, 29, 75, 39}));
  // Modules are stored row by row and are 10 pixels wide here, so column 20 adds 200 to the left
  // edge and row 2 adds 20 to the top.
  EXPECT_EQ(rects[1], (PixelRect{65 + 200, 29 + 20, 65 + 210, 29 + 30}));
}

TEST(PairingWatch, OnlyAPhoneThatWasNotKnownCounts) {
  std::set<std::string> known = {"nodekey:01", "nodekey:02"};
  EXPECT_EQ(firstNewPhone(known, {{"Old", "nodekey:01"}, {"Old2", "nodekey:02"}}), std::nullopt);
  // A and B are both new, and the earlier one in the list wins.
  EXPECT_EQ(firstNewPhone(known, {{"Old", "nodekey:01"}, {"A", "nodekey:0a"}, {"B", "nodekey:0b"}}),
            (Phone{"A", "nodekey:0a"}));
  EXPECT_EQ(firstNewPhone({}, {}), std::nullopt);
}

}  // namespace
}  // namespace velon::tray
