/*
 * Checks the tray menu as plain data, without opening a window. Most tests build a menu from a
 * companion state and an optional bridge status, then compare a text picture of the tree or look
 * entries up by identifier. The expected identifiers run from 1 in the order shown, depth first,
 * and only items that can be chosen take one. Adding or removing an item therefore shifts the
 * numbers expected after it.
 */
#include "logic/menu_model.h"

#include <gtest/gtest.h>

namespace velon::tray {
namespace {

using Kind = MenuEntry::Kind;

// A compact picture of a menu tree: one line per entry, indented per level, with the kind,
// the flags and the identifier, so whole menus compare at a glance.
void describe(const std::vector<MenuEntry>& entries, int depth, std::string& out) {
  for (const MenuEntry& e : entries) {
    out += std::string(depth * 2, ' ');
    switch (e.kind) {
      case Kind::Label: out += "label " + e.text; break;
      case Kind::Separator: out += "----"; break;
      case Kind::Submenu: out += "sub " + e.text; break;
      case Kind::Item: out += std::to_string(e.id) + " " + e.text; break;
    }
    // The dimmed flag is printed for items only, so a label that is dimmed or not gives the same
    // picture. A tick is printed for any kind.
    if (e.kind == Kind::Item && e.grayed) out += " [grayed]";
    if (e.checked) out += " [x]";
    out += "\n";
    // Each level adds two spaces: an "Unpair" entry lies at depth 2, below its phone and the
    // phones' submenu, and so starts with four.
    describe(e.children, depth + 1, out);
  }
}

std::string describe(const Menu& menu) {
  std::string out;
  describe(menu.entries, 0, out);
  return out;
}

// Shutdown and restart are not set, so they keep the defaults of the settings, which the tests
// expect to be on. Scan and lock are off, so both values occur among the toggles.
BridgeStatus status(bool remoteBridge, std::vector<Phone> phones) {
  BridgeStatus s;
  s.name = "DESKTOP-7";
  s.clients = std::move(phones);
  s.settings.remoteBridge = remoteBridge;
  s.settings.power.sleep = true;
  s.settings.power.lock = false;
  s.settings.networkScan = false;
  return s;
}

struct NoStatusCase {
  CompanionState state;
  std::string expected;
};

// The start item takes identifier 1 when the companion is not running, which moves the health
// entry from 1 to 2 and "Quit" from 2 to 3. The last case passes a number that is none of the
// named states and expects the text for checking.
TEST(MenuModel, WithoutStatusShowsTheStateAndOffersStartOnlyWhenNotRunning) {
  const std::string tail = "----\n1 Wake on LAN Health\n----\n2 Quit\n";
  const NoStatusCase cases[] = {
      {CompanionState::Checking, "label Checking\u2026\n" + tail},
      {CompanionState::NotInstalled, "label Velon Companion isn't installed\n" + tail},
      {CompanionState::NoAccess, "label This account can't manage Velon Companion\n" + tail},
      {CompanionState::NotRunning,
       "label Velon Companion isn't running\n1 Start Velon Companion\n----\n2 Wake on LAN Health\n----\n3 Quit\n"},
      {static_cast<CompanionState>(9), "label Checking\u2026\n" + tail},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(buildMenu(c.state, std::nullopt)), c.expected) << static_cast<int>(c.state);
  }
}

TEST(MenuModel, ReadyWithTwoPhonesAndRemoteBridgeOn) {
  Menu menu = buildMenu(CompanionState::Ready,
                        status(true, {{"Pixel", "nodekey:aa"}, {"iPhone", "nodekey:bb"}}));
  EXPECT_EQ(describe(menu),
            "label DESKTOP-7\n"
            "----\n"
            "1 Pair a Phone\u2026\n"
            "sub Paired Phones\n"
            "  sub Pixel\n"
            "    2 Unpair\n"
            "  sub iPhone\n"
            "    3 Unpair\n"
            "----\n"
            "4 Network Scan\n"
            "sub Power Controls\n"
            "  5 Shut Down [x]\n"
            "  6 Restart [x]\n"
            "  7 Sleep [x]\n"
            "  8 Lock\n"
            "9 Remote Bridge [x]\n"
            "----\n"
            "10 Wake on LAN Health\n"
            "----\n"
            "11 Quit\n");
  // The pairing item is 1 and the first phone's entry 2, so 3 belongs to the second phone. The
  // entry carries the phone itself, key included, so whoever runs the action need not search the
  // list again.
  const MenuEntry* unpair = menu.find(3);
  ASSERT_NE(unpair, nullptr);
  EXPECT_EQ(unpair->action, MenuAction::Unpair);
  EXPECT_EQ(unpair->phone, (Phone{"iPhone", "nodekey:bb"}));
}

TEST(MenuModel, RemoteBridgeOffDimsPairingAndEmptyListSaysSo) {
  Menu menu = buildMenu(CompanionState::Ready, status(false, {}));
  std::string text = describe(menu);
  // The fragment runs on to the separator, which proves that the label is the submenu's only
  // entry.
  EXPECT_NE(text.find("1 Pair a Phone\u2026 [grayed]\nsub Paired Phones\n  label No phones paired\n----\n"),
            std::string::npos)
      << text;
  // The dimmed item still owns identifier 1, so the numbering after it is unchanged.
  EXPECT_EQ(menu.find(1)->action, MenuAction::OpenPairing);
}

// "&" marks a shortcut letter and a tab starts a shortcut column: names show as they are only
// with both escaped. The unpair entry keeps the name as the phone gave it, for its question.
TEST(MenuModel, NamesAreShownAsTheyAreNotAsShortcuts) {
  BridgeStatus s = status(true, {{"Tom & Jerry\tPhone", "nodekey:aa"}});
  s.name = "R&D\tDesk";
  Menu menu = buildMenu(CompanionState::Ready, s);
  std::string text = describe(menu);
  EXPECT_TRUE(text.starts_with("label R&&D Desk\n")) << text;
  EXPECT_NE(text.find("  sub Tom && Jerry Phone\n    2 Unpair\n"), std::string::npos) << text;
  EXPECT_EQ(menu.find(2)->phone.name, "Tom & Jerry\tPhone");

  // Each "&" is doubled on its own, so two become four, and a tab becomes one space even at the
  // end of the name.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"&", "&&"}, {"&&", "&&&&"}, {"a\tb\t", "a b "}, {"Pixel", "Pixel"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(menuText(in), out) << in;
}

struct ToggleCase {
  unsigned id;
  std::string_view feature;
  bool sends;
};

// With no phones there is no unpair entry, so the toggles start right after the pairing item: scan
// 2, power 3 to 6, remote bridge 7, then health 8 and "Quit" 9.
TEST(MenuModel, TogglesSendTheOppositeOfTheirTick) {
  Menu menu = buildMenu(CompanionState::Ready, status(true, {}));
  // Network scan off, shutdown/restart/sleep on, lock off, remote bridge on.
  const ToggleCase cases[] = {
      {2, "network-scan", true},    {3, "power.shutdown", false}, {4, "power.restart", false},
      {5, "power.sleep", false},    {6, "power.lock", true},      {7, "remote-bridge", false},
  };
  for (const auto& c : cases) {
    const MenuEntry* e = menu.find(c.id);
    ASSERT_NE(e, nullptr) << c.id;
    EXPECT_EQ(e->action, MenuAction::SetFeature);
    EXPECT_EQ(e->feature, c.feature);
    EXPECT_EQ(e->on, c.sends) << c.feature;
  }
  // Labels, separators and submenus have no identifier to be found by, so 0 must not return one of
  // them; 99 lies past the last item.
  EXPECT_EQ(menu.find(0), nullptr);
  EXPECT_EQ(menu.find(99), nullptr);
  EXPECT_EQ(menu.find(9)->action, MenuAction::Quit);
}

}  // namespace
}  // namespace velon::tray
