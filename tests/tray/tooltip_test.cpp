/*
 * Checks the text of the icon's tip as plain logic, without a window or display. The state and
 * status become UTF-8 text, which is then cut to the limit in UTF-16 units. A warning about the
 * relay goes on a second line, and the cut has to leave that line whole.
 */
#include <gtest/gtest.h>

#include "logic/companion_state.h"

namespace velon::tray {
namespace {

TEST(Tooltip, NameWhenThereIsAStatusElseTheStateText) {
  BridgeStatus s;
  s.name = "Study PC";
  EXPECT_EQ(tooltipText(CompanionState::Ready, s), "Velon Companion \u2014 Study PC");
  EXPECT_EQ(tooltipText(CompanionState::NotRunning, std::nullopt),
            "Velon Companion \u2014 Velon Companion isn't running");
  EXPECT_EQ(tooltipText(CompanionState::Checking, std::nullopt), "Velon Companion \u2014 Checking\u2026");
}

// Sizes are in UTF-16 units, neither bytes nor characters.
struct CutCase {
  std::string name;
  std::size_t expectedUnits;
  char16_t lastUnit;
};

TEST(Tooltip, CutAfter127Units) {
  const std::string prefix = "Velon Companion \u2014 ";  // 18 units
  const CutCase cases[] = {
      {std::string(109, 'a'), 127, u'a'},           // exactly fits
      {std::string(110, 'b'), 127, u'b'},           // one over
      {std::string(300, 'c'), 127, u'c'},
      {"\u00e9" + std::string(200, 'd'), 127, u'd'},  // two UTF-8 bytes are one unit
      // A character outside the basic plane at units 127-128 would be split: it goes whole.
      {std::string(108, 'e') + "\U0001F600", 126, u'e'},
      {std::string(107, 'f') + "\U0001F600", 127, u'\xDE00'},
  };
  // 18 units of prefix and 109 letters make 127. With 108 letters the emoji's two units would end
  // at 128, so 126 remain; with 107 it ends at 127 and its second half is the last unit.
  for (const auto& c : cases) {
    std::u16string tip = cutTip(prefix + c.name);
    EXPECT_EQ(tip.size(), c.expectedUnits) << c.name.size();
    EXPECT_EQ(tip.back(), c.lastUnit) << c.name.size();
    EXPECT_EQ(tip.substr(0, 18), u"Velon Companion \u2014 ");
  }
}

TEST(Tooltip, SaysOnALineOfItsOwnWhenTheRelayCannotBeReached) {
  BridgeStatus s;
  s.name = "Study PC";
  EXPECT_EQ(tooltipUnits(CompanionState::Ready, s), u"Velon Companion \u2014 Study PC");
  s.relayUnreachable = true;
  EXPECT_EQ(tooltipUnits(CompanionState::Ready, s), u"Velon Companion \u2014 Study PC\nCan't reach a Velon relay");
  // A long name gives way: the warning stays whole.
  s.name = std::string(200, 'n');
  std::u16string tip = tooltipUnits(CompanionState::Ready, s);
  // At 127 units, the line break and warning take 26, leaving 101: the prefix's 18 and 83 of the
  // 200 letters.
  EXPECT_EQ(tip.size(), kTipUnits);
  EXPECT_TRUE(tip.ends_with(u"nnn\nCan't reach a Velon relay"));
  EXPECT_EQ(tooltipUnits(CompanionState::NotRunning, std::nullopt), cutTip(tooltipText(CompanionState::NotRunning, std::nullopt)));
}

TEST(Tooltip, InvalidUtf8BecomesReplacementCharacters) {
  // The literal is in two parts because b is a hex digit and would otherwise join the \xff escape.
  EXPECT_EQ(toUtf16("a\xff" "b"), u"a\uFFFDb");
}

}  // namespace
}  // namespace velon::tray
