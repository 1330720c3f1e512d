/*
 * Builds the popup menu as a tree of entries and finds the entry for a chosen command identifier.
 * One counter is shared by the builders of all levels, so identifiers are unique across the tree.
 * They depend on what the menu contains, so an identifier must be looked up in the same Menu it
 * came from.
 */
#include "menu_model.h"

namespace velon::tray {

namespace {

using Kind = MenuEntry::Kind;

// Appends entries to one level of the tree while numbering items across all levels.
class Builder {
 public:
  Builder(std::vector<MenuEntry>& entries, unsigned& count) : entries_(entries), count_(count) {}

  MenuEntry& item(std::string text, bool grayed, MenuAction action) {
    MenuEntry& e = append(Kind::Item, std::move(text));
    e.grayed = grayed;
    e.id = ++count_;
    e.action = action;
    return e;
  }
  void label(std::string text) { append(Kind::Label, std::move(text)).grayed = true; }
  void separator() { append(Kind::Separator, {}); }
  // The returned builder refers to the children of an entry inside this level's vector. Appending
  // to this level again may move that entry, so a submenu must be filled before its parent goes
  // on.
  Builder submenu(std::string text) { return Builder(append(Kind::Submenu, std::move(text)).children, count_); }
  void toggle(std::string text, std::string_view feature, bool on) {
    MenuEntry& e = item(std::move(text), false, MenuAction::SetFeature);
    e.checked = on;
    e.feature = feature;
    e.on = !on;  // choosing a ticked entry turns it off
  }

 private:
  MenuEntry& append(Kind kind, std::string_view text) {
    MenuEntry& e = entries_.emplace_back();
    e.kind = kind;
    e.text = menuText(text);
    return e;
  }
  std::vector<MenuEntry>& entries_;
  unsigned& count_;
};

const MenuEntry* findIn(const std::vector<MenuEntry>& entries, unsigned id) {
  for (const MenuEntry& e : entries) {
    // The kind is checked as well because entries that are not items keep id 0.
    if (e.kind == Kind::Item && e.id == id) return &e;
    if (const MenuEntry* found = findIn(e.children, id)) return found;
  }
  return nullptr;
}

}  // namespace

std::string menuText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Working byte by byte is fine for UTF-8, where these two ASCII characters never occur inside
    // a longer sequence. "R&D" becomes "R&&D".
    if (c == '&') {
      out += "&&";
    } else if (c == '\t') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

const MenuEntry* Menu::find(unsigned id) const { return id == 0 ? nullptr : findIn(entries, id); }

Menu buildMenu(CompanionState state, const std::optional<BridgeStatus>& status) {
  Menu menu;
  unsigned count = 0;
  Builder root(menu.entries, count);
  // The presence of a status picks the branch; the state matters only without one.
  if (status) {
    const state::Settings& s = status->settings;
    root.label(status->name);
    root.separator();
    // A grayed item still takes a number. With one phone paired, this is 1, Unpair 2 and Network
    // Scan 3; with none, Network Scan is 2.
    root.item("Pair a Phone\u2026", !s.remoteBridge, MenuAction::OpenPairing);
    Builder phones = root.submenu("Paired Phones");
    if (status->clients.empty()) phones.label("No phones paired");
    for (const Phone& phone : status->clients) {
      // The entry keeps its own copy of the phone, so the choice still names the right key if the
      // status changes while the menu is open.
      phones.submenu(phone.name).item("Unpair", false, MenuAction::Unpair).phone = phone;
    }
    root.separator();
    root.toggle("Network Scan", kFeatureNetworkScan, s.networkScan);
    Builder power = root.submenu("Power Controls");
    power.toggle("Shut Down", kFeatureShutdown, s.power.shutdown);
    power.toggle("Restart", kFeatureRestart, s.power.restart);
    power.toggle("Sleep", kFeatureSleep, s.power.sleep);
    power.toggle("Lock", kFeatureLock, s.power.lock);
    root.toggle("Remote Bridge", kFeatureRemoteBridge, s.remoteBridge);
  } else {
    root.label(std::string(stateText(state)));
    if (state == CompanionState::NotRunning) root.item("Start Velon Companion", false, MenuAction::StartCompanion);
  }
  root.separator();
  root.item("Wake on LAN Health", false, MenuAction::OpenHealth);
  root.separator();
  root.item("Quit", false, MenuAction::Quit);
  return menu;
}

}  // namespace velon::tray
