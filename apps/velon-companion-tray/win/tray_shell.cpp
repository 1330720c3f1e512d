#include "win/tray_shell.h"

#include <shellapi.h>

#include "base/file.h"
#include "base/thread_start.h"
#include "logic/elevated_commands.h"

namespace velon::tray {

namespace {

void appendEntries(HMENU handle, const std::vector<MenuEntry>& entries) {
  for (const MenuEntry& e : entries) {
    std::wstring text = widen(e.text);
    switch (e.kind) {
      case MenuEntry::Kind::Label:
        AppendMenuW(handle, MF_STRING | MF_GRAYED, 0, text.c_str());
        break;
      case MenuEntry::Kind::Separator:
        AppendMenuW(handle, MF_SEPARATOR, 0, nullptr);
        break;
      case MenuEntry::Kind::Item:
        // The id given here is what TrackPopupMenu returns in showMenu, where it leads back to the
        // model's entry.
        AppendMenuW(handle, MF_STRING | (e.grayed ? MF_GRAYED : 0) | (e.checked ? MF_CHECKED : 0), e.id,
                    text.c_str());
        break;
      case MenuEntry::Kind::Submenu: {
        HMENU sub = CreatePopupMenu();
        // The submenu is filled by recursion, to any depth. Once attached it belongs to its
        // parent, so destroying the root destroys it too.
        appendEntries(sub, e.children);
        AppendMenuW(handle, MF_POPUP, reinterpret_cast<UINT_PTR>(sub), text.c_str());
        break;
      }
    }
  }
}

// Keeps a view alive until the work queue runs next: its window is being destroyed and the
// call that destroys it is still on the stack.
template <typename View>
void releaseLater(std::shared_ptr<View>& view) {
  // The queued function holds the reference, so the view lives until windowProc drops that batch
  // of work. The member is empty at once, and the next open request builds a new view.
  if (view) ui::onUI([dead = std::move(view)] {});
  view.reset();
}

}  // namespace

HMENU realiseMenu(const Menu& menu) {
  HMENU root = CreatePopupMenu();
  appendEntries(root, menu.entries);
  return root;
}

std::shared_ptr<TrayShell> TrayShell::create(Services services) {
  return std::shared_ptr<TrayShell>(new TrayShell(std::move(services)));
}

TrayShell::TrayShell(Services services) : services_(std::move(services)) {}

// The ticker is joined first, because its thread uses this object's mutex and flag. The views go
// next, while the main window still exists.
TrayShell::~TrayShell() {
  stop();
  pairView_.reset();
  healthView_.reset();
  if (main_ != nullptr) {
    // Only this shell's own registration is taken back; a window set by someone else in the
    // meantime keeps its handler.
    if (ui::mainWindow() == main_) ui::setMainWindow(nullptr, nullptr);
    DestroyWindow(main_);
  }
}

// The main window is registered before the first refresh and before the ticker starts, since both
// hand their results to onUI, which posts to that window.
void TrayShell::start() {
  main_ = CreateWindowExW(0, ui::kWindowClass, L"Velon Companion", 0, 0, 0, 0, 0, nullptr, nullptr, ui::instance(),
                          nullptr);
  std::weak_ptr<TrayShell> weak = weak_from_this();
  ui::setMainWindow(main_, [weak](UINT message, WPARAM wParam, LPARAM lParam) -> std::optional<LRESULT> {
    if (auto self = weak.lock()) return self->handleMainMessage(message, wParam, lParam);
    return std::nullopt;
  });
  taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
  addTrayIcon();
  refresh();
  ticker_ = std::thread([this, weak, period = services_.refreshPeriod] {
    std::unique_lock lock(tickerMutex_);
    // wait_for returns false when a full period has passed and true once stopping_ is set, so the
    // loop body runs per period and a stop ends the wait early. With the default period the first
    // tick comes after 5 seconds.
    while (!tickerWake_.wait_for(lock, period, [this] { return stopping_; })) {
      ui::onUI([weak] {
        if (auto self = weak.lock()) self->refresh();
      });
    }
  });
}

void TrayShell::stop() {
  {
    // The flag changes under the lock, so the ticker cannot miss the wake-up between testing the
    // flag and going to sleep.
    std::lock_guard lock(tickerMutex_);
    stopping_ = true;
  }
  tickerWake_.notify_all();
  if (ticker_.joinable()) ticker_.join();
  // A cbSize of 0 means that no icon is registered. With the joinable test it makes a second stop
  // harmless, such as the destructor's after an explicit one.
  if (icon_.cbSize != 0) Shell_NotifyIconW(NIM_DELETE, &icon_);
  icon_.cbSize = 0;
}

void TrayShell::addTrayIcon() {
  icon_ = NOTIFYICONDATAW{};
  icon_.cbSize = sizeof icon_;
  icon_.hWnd = main_;
  icon_.uID = 1;
  icon_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  icon_.uCallbackMessage = ui::kTrayCallbackMessage;
  icon_.hIcon = ui::loadIcon(false);
  setTip(cutTip("Velon Companion"));
  Shell_NotifyIconW(NIM_ADD, &icon_);
}

void TrayShell::setTip(const std::u16string& tip) {
  std::fill(std::begin(icon_.szTip), std::end(icon_.szTip), L'\0');
  std::copy(tip.begin(), tip.end(), icon_.szTip);
}

std::optional<LRESULT> TrayShell::handleMainMessage(UINT message, WPARAM, LPARAM lParam) {
  if (message == ui::kTrayCallbackMessage) {
    WORD mouse = LOWORD(lParam);
    if (mouse != WM_LBUTTONUP && mouse != WM_RBUTTONUP) return std::nullopt;
    showMenu();
    return 0;
  }
  if (taskbarCreated_ != 0 && message == taskbarCreated_) {
    // Explorer broadcasts this message when it builds a new taskbar, for instance after a restart,
    // and the old icons are gone by then. The tooltip is the plain name until the next refresh.
    addTrayIcon();
    return 0;
  }
  if (message == WM_CLOSE) {
    // Asked to close from outside (an installer, taskkill): end as Quit does. Destroying the
    // hidden window instead would leave the program running unreachable, holding the
    // single-instance mutex, so that the tray could not be started again.
    PostQuitMessage(0);
    return 0;
  }
  return std::nullopt;
}

void TrayShell::refresh() {
  // One fetch at a time, with the flag used only on the UI thread. If a fetch takes 12 seconds and
  // the period is 5, the ticks at 5 and 10 seconds do nothing.
  if (refreshing_) return;
  refreshing_ = true;
  std::weak_ptr<TrayShell> weak = weak_from_this();
  // The link is captured by itself, so the fetch can finish even if the shell is destroyed
  // meanwhile.
  startDetached([weak, link = services_.link] {
    Fetched fetched = link->fetchStatus();
    ui::onUI([weak, fetched = std::move(fetched)]() mutable {
      if (auto self = weak.lock()) self->finishRefresh(std::move(fetched));
    });
  });
}

void TrayShell::finishRefresh(Fetched fetched) {
  refreshing_ = false;
  state_ = fetched.state;
  status_ = std::move(fetched.status);
  setTip(tooltipUnits(state_, status_));
  Shell_NotifyIconW(NIM_MODIFY, &icon_);
  ++refreshesDone_;
}

void TrayShell::showMenu() {
  Menu menu = currentMenu();
  HMENU root = realiseMenu(menu);
  POINT cursor{};
  GetCursorPos(&cursor);
  // The menu's owner must be in the foreground, or a click elsewhere does not close the menu. The
  // empty message posted afterwards completes the same known workaround.
  SetForegroundWindow(main_);
  UINT chosen = static_cast<UINT>(TrackPopupMenu(
      root, TPM_RETURNCMD | TPM_NONOTIFY | TPM_BOTTOMALIGN | TPM_RIGHTALIGN | TPM_RIGHTBUTTON, cursor.x, cursor.y,
      0, main_, nullptr));
  PostMessageW(main_, WM_NULL, 0, 0);
  DestroyMenu(root);
  // The choice is looked up in the model the menu was built from, not in a new one: a refresh may
  // have changed the state while the menu was open.
  if (const MenuEntry* entry = menu.find(chosen)) runAction(*entry);
}

void TrayShell::runAction(const MenuEntry& entry) {
  const Services& s = services_;
  switch (entry.action) {
    case MenuAction::OpenPairing:
      openPairing();
      break;
    case MenuAction::Unpair:
      confirmUnpair(entry.phone);
      break;
    case MenuAction::SetFeature:
      if (!companionMayBeElevated()) break;
      // Capturing s copies the whole Services, so the background thread does not depend on the
      // shell's lifetime.
      inBackground([s, feature = entry.feature, on = entry.on] {
        return s.runAsAdministrator(s.companionExecutable, setFeatureParameters(feature, on));
      });
      break;
    case MenuAction::StartCompanion:
      if (!companionMayBeElevated()) break;
      inBackground([s]() -> Status {
        // The account is looked up before elevation: a prompt answered with another
        // administrator's credentials runs the program as that other account.
        std::string account = VELON_TRY(s.currentAccount());
        return s.runAsAdministrator(s.companionExecutable, startCompanionParameters(account));
      });
      break;
    case MenuAction::OpenHealth:
      openHealth();
      break;
    case MenuAction::Quit:
      PostQuitMessage(0);
      break;
    case MenuAction::None:
      break;
  }
}

bool TrayShell::companionMayBeElevated() {
  auto checked = services_.checkElevationSource(services_.companionExecutable);
  if (checked) return true;
  // Unlike a declined prompt, this needs the user to act: it is said, not just dropped.
  ui::messageBox(main_, checked.error().text(), "Velon Companion", MB_OK | MB_ICONWARNING);
  return false;
}

void TrayShell::inBackground(std::function<Status()> action) {
  std::weak_ptr<TrayShell> weak = weak_from_this();
  startDetached([weak, action = std::move(action)] {
    (void)action();  // the refresh that follows shows the outcome
    ui::onUI([weak] {
      if (auto self = weak.lock()) self->refresh();
    });
  });
}

void TrayShell::confirmUnpair(const Phone& phone) {
  int answer = ui::messageBox(main_, phone.name + " will no longer be able to wake devices through this bridge.",
                              "Unpair " + phone.name + "?", MB_OKCANCEL | MB_ICONQUESTION);
  if (answer != IDOK) return;
  // Link and key are copied, as the phone belongs to the menu's model, which is gone once showMenu
  // returns.
  inBackground([link = services_.link, key = phone.publicKey] { return link->unpair(key); });
}

void TrayShell::openPairing() {
  if (pairView_) {
    pairView_->window().focus();
    return;
  }
  std::weak_ptr<TrayShell> weak = weak_from_this();
  // The callback runs while the view's window is being destroyed, so it hands the view to
  // releaseLater instead of dropping the last reference there.
  pairView_ = PairView::create(services_, [weak] {
    if (auto self = weak.lock()) releaseLater(self->pairView_);
  });
}

void TrayShell::openHealth() {
  if (healthView_) {
    healthView_->window().focus();
    return;
  }
  std::weak_ptr<TrayShell> weak = weak_from_this();
  healthView_ = HealthView::create(services_, [weak] {
    if (auto self = weak.lock()) releaseLater(self->healthView_);
  });
}

bool setupPromptShown() {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, L"SOFTWARE\\Velon Companion", 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                      nullptr, &key, nullptr) != ERROR_SUCCESS) {
    // When the marker cannot be stored, the answer is that the prompt was shown; otherwise it
    // would come back at each start.
    return true;
  }
  std::unique_ptr<std::remove_pointer_t<HKEY>, decltype(&RegCloseKey)> owned(key, RegCloseKey);
  DWORD value = 0, type = 0, size = sizeof value;
  if (RegQueryValueExW(key, L"WolSetupPromptShown", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ==
          ERROR_SUCCESS &&
      type == REG_DWORD && value == 1) {
    return true;
  }
  value = 1;
  RegSetValueExW(key, L"WolSetupPromptShown", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  return false;
}

void allowDarkMenus() {
  HMODULE uxtheme = LoadLibraryExW(L"uxtheme.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (uxtheme == nullptr) return;
  // Undocumented exports, known by ordinal only: 135 sets the app's preferred mode, 136 reloads
  // the menu themes.
  using SetPreferredAppMode = int(WINAPI*)(int);
  using FlushMenuThemes = void(WINAPI*)();
  if (auto setMode = reinterpret_cast<SetPreferredAppMode>(
          reinterpret_cast<void*>(GetProcAddress(uxtheme, MAKEINTRESOURCEA(135))))) {
    setMode(1);
  }
  if (auto flush = reinterpret_cast<FlushMenuThemes>(
          reinterpret_cast<void*>(GetProcAddress(uxtheme, MAKEINTRESOURCEA(136))))) {
    flush();
  }
}

}  // namespace velon::tray
