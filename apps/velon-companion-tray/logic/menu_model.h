#pragma once
// The tray's popup menu as data: built from the current state and status, then realised with
// Win32 menus by the shell. Keeping it apart lets every state's menu be checked without a
// window.

#include <optional>
#include <string>
#include <vector>

#include "companion_state.h"

namespace velon::tray {

enum class MenuAction {
  None,
  OpenPairing,
  Unpair,          // phone
  SetFeature,      // feature, on (the value to send)
  StartCompanion,
  OpenHealth,
  Quit,
};

struct MenuEntry {
  enum class Kind { Label, Item, Separator, Submenu };
  Kind kind = Kind::Label;
  std::string text;
  bool grayed = false;
  bool checked = false;
  // Command identifier of an item: 1, 2, 3 ... in building order across the whole tree; 0 for
  // labels, separators and submenus, which are never chosen.
  unsigned id = 0;
  MenuAction action = MenuAction::None;
  std::string feature;
  bool on = false;
  Phone phone;  // as it was when the menu was built
  std::vector<MenuEntry> children;
};

struct Menu {
  std::vector<MenuEntry> entries;
  // Finds the item with the command identifier; nullptr for 0 or an unknown one.
  const MenuEntry* find(unsigned id) const;
};

// Entry texts are menu texts: names in them read as they are (see menuText).
Menu buildMenu(CompanionState state, const std::optional<BridgeStatus>& status);

// A text as a menu shows it unchanged: menus take "&" as the mark of the shortcut letter that
// follows (so "&&" shows one "&") and a tab as the start of a shortcut column, for which there
// is no escape: it becomes a space.
std::string menuText(std::string_view text);

// The feature names that `config set` accepts for the menu's switches.
inline constexpr std::string_view kFeatureNetworkScan = "network-scan";
inline constexpr std::string_view kFeatureShutdown = "power.shutdown";
inline constexpr std::string_view kFeatureRestart = "power.restart";
inline constexpr std::string_view kFeatureSleep = "power.sleep";
inline constexpr std::string_view kFeatureLock = "power.lock";
inline constexpr std::string_view kFeatureRemoteBridge = "remote-bridge";

}  // namespace velon::tray
