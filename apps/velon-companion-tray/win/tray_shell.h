#pragma once
// The notification-area icon, its tooltip and popup menu, the periodic status refresh and the
// actions of the menu.

#include <windows.h>
#include <shellapi.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "logic/menu_model.h"
#include "win/health_view.h"
#include "win/pair_view.h"
#include "win/services.h"

namespace velon::tray {

// Builds the Win32 popup menu of a menu model; the caller destroys it (with its submenus).
HMENU realiseMenu(const Menu& menu);

class TrayShell : public std::enable_shared_from_this<TrayShell> {
 public:
  static std::shared_ptr<TrayShell> create(Services services);
  ~TrayShell();

  // Creates the main window and the icon, asks for the first refresh and starts the ticker.
  void start();
  // Removes the icon; the main window goes with the shell.
  void stop();

  HWND mainWindow() const { return main_; }
  CompanionState state() const { return state_; }
  const std::optional<BridgeStatus>& status() const { return status_; }
  const NOTIFYICONDATAW& icon() const { return icon_; }
  bool refreshing() const { return refreshing_; }
  int refreshesDone() const { return refreshesDone_; }
  std::shared_ptr<PairView> pairView() const { return pairView_; }
  std::shared_ptr<HealthView> healthView() const { return healthView_; }

  Menu currentMenu() const { return buildMenu(state_, status_); }
  void refresh();
  void showMenu();
  void runAction(const MenuEntry& entry);
  void openPairing();
  void openHealth();

 private:
  explicit TrayShell(Services services);
  std::optional<LRESULT> handleMainMessage(UINT message, WPARAM wParam, LPARAM lParam);
  void addTrayIcon();
  void setTip(const std::u16string& tip);
  void finishRefresh(Fetched fetched);
  void inBackground(std::function<Status()> action);
  // Checks that velon-companion.exe may be started elevated where it is; tells the user why not.
  bool companionMayBeElevated();
  void confirmUnpair(const Phone& phone);

  Services services_;
  HWND main_ = nullptr;
  UINT taskbarCreated_ = 0;
  NOTIFYICONDATAW icon_{};
  CompanionState state_ = CompanionState::Checking;
  std::optional<BridgeStatus> status_;
  bool refreshing_ = false;
  int refreshesDone_ = 0;
  std::shared_ptr<PairView> pairView_;
  std::shared_ptr<HealthView> healthView_;

  std::mutex tickerMutex_;
  std::condition_variable tickerWake_;
  bool stopping_ = false;
  std::thread ticker_;
};

// The first-run marker under HKEY_CURRENT_USER: false (and set) the first time it is asked,
// true afterwards or when the registry cannot be used.
bool setupPromptShown();

// Lets popup menus follow the system's dark mode where the system offers it.
void allowDarkMenus();

}  // namespace velon::tray
