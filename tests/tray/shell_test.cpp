/*
 * Drives a real TrayShell inside the test process, with real windows, icon data and popup menus,
 * while the services around it are fakes. A test puts a status into the shared FakeLink, has the
 * shell fetch it, then compares the tip and the menu, or runs a menu entry and looks at what
 * reached the link or the recorded elevated calls. What the shell does in the background lands
 * through this thread's message queue, so a test has to pump messages before it can see a result.
 * Tests that need other services build a second set on the same link and replace the shell before
 * starting it.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "base/file.h"
#include "ui_support.h"
#include "win/tray_shell.h"

namespace velon::tray {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// A request to run a program with administrator rights, recorded instead of carried out. The
// parameters are one string, with the quotes the shell put in it.
struct Elevated {
  std::string file, parameters;
};

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveDisplay()) GTEST_SKIP() << "windows need an X display (scripts/test.sh starts Xvfb)";
    ui::registerWindowClass();
    link_ = std::make_shared<FakeLink>();
    Services services = fakeServices(link_);
    // Returning an empty Status reports success, so the shell goes on as if the user had agreed to
    // the elevation. The lock is the one elevated() takes, so a call from another thread can't
    // disturb a copy being made.
    services.runAsAdministrator = [this](const std::string& file, const std::string& parameters) -> Status {
      std::lock_guard lock(mutex_);
      elevated_.push_back({file, parameters});
      return {};
    };
    shell_ = TrayShell::create(services);
  }
  // Runs after a skipped SetUp too, when shell_ is still empty.
  void TearDown() override {
    // Members are destroyed in reverse order, so mutex_ and elevated_, which the services reach
    // through the fixture, would go before shell_ if it were not let go here.
    shell_.reset();
    pumpFor(20ms);
  }

  // Brings the shell to the given answer of the link. A failed ASSERT in here leaves just this
  // function: the calling test goes on and fails at its own checks.
  void refreshTo(Fetched fetched) {
    link_->set(std::move(fetched));
    // A refresh already under way may have fetched the old status. Counted from before its end, it
    // would pass for the new one; waited out first, a count of 2 can reach 3 only through a fetch
    // made after set().
    ASSERT_TRUE(pumpUntil([&] { return !shell_->refreshing(); }));
    int done = shell_->refreshesDone();
    shell_->refresh();
    ASSERT_TRUE(pumpUntil([&] { return shell_->refreshesDone() > done; }));
  }
  std::string tip() const { return narrow(shell_->icon().szTip); }
  // Gives a copy, so the caller can index it without holding the lock.
  std::vector<Elevated> elevated() {
    std::lock_guard lock(mutex_);
    return elevated_;
  }
  // Searches the menu as it stands now, submenus included, and gives the first Item with exactly
  // this text, without the marks menuTexts adds. The reference points into menu_, which the next
  // call replaces, so use it before calling again. An entry that isn't there fails the test but
  // doesn't end it: the caller gets an empty entry.
  const MenuEntry& item(const std::string& text) {
    menu_ = shell_->currentMenu();
    const MenuEntry* found = nullptr;
    std::function<void(const std::vector<MenuEntry>&)> walk = [&](const std::vector<MenuEntry>& entries) {
      for (const MenuEntry& e : entries) {
        if (e.kind == MenuEntry::Kind::Item && e.text == text && !found) found = &e;
        walk(e.children);
      }
    };
    walk(menu_.entries);
    EXPECT_NE(found, nullptr) << text;
    static MenuEntry none;
    return found ? *found : none;
  }
  // Opens the real popup menu as a click on the icon does, keeps a picture and closes it.
  bool openMenu(WORD mouse, const std::string& shot) {
    // The closer has to exist before the message is sent. An open popup menu runs its own message
    // loop and holds this thread, and it is the closer's timer, handled by that loop, that ends
    // it.
    MenuCloser closer(shot);
    SendMessageW(shell_->mainWindow(), ui::kTrayCallbackMessage, 1, mouse);
    pumpFor(30ms);
    return closer.seen();
  }

  // Held by the services as well, so a test can change the next answer while the shell runs.
  std::shared_ptr<FakeLink> link_;
  std::shared_ptr<TrayShell> shell_;
  // Guards elevated_.
  std::mutex mutex_;
  std::vector<Elevated> elevated_;
  // Keeps the entries alive that item() refers to after it has returned.
  Menu menu_;
};

TEST_F(ShellTest, BeforeTheFirstStatusTheTipIsTheNameAndTheMenuSaysChecking) {
  ASSERT_TRUE(succeeded(shell_->start()));
  // The first refresh only lands through the UI queue, which has not run yet.
  EXPECT_EQ(tip(), "Velon Companion");
  EXPECT_EQ(shell_->icon().uCallbackMessage, ui::kTrayCallbackMessage);
  EXPECT_EQ(shell_->icon().uFlags, static_cast<UINT>(NIF_MESSAGE | NIF_ICON | NIF_TIP));
  EXPECT_NE(shell_->icon().hIcon, nullptr);
  HMENU menu = realiseMenu(shell_->currentMenu());
  EXPECT_EQ(menuTexts(menu), (std::vector<std::string>{"Checking\u2026 (dimmed)", "----", "Wake on LAN Health",
                                                             "----", "Quit"}));
  // A menu that belongs to no window isn't freed by the system, so the test destroys it.
  DestroyMenu(menu);
  EXPECT_TRUE(openMenu(WM_RBUTTONUP, "menu-checking"));
}

// A hook of the thread that refuses every window the thread makes while it is set.
LRESULT CALLBACK refuseWindows(int code, WPARAM wParam, LPARAM lParam) {
  // A nonzero answer to HCBT_CREATEWND makes the creating call fail and return null. Other hook
  // codes are passed on untouched.
  return code == HCBT_CREATEWND ? 1 : CallNextHookEx(nullptr, code, wParam, lParam);
}

// Without its main window the tray could show nothing and never be told to close: it does not
// start at all (the program then ends with the error).
TEST_F(ShellTest, WithoutItsMainWindowTheShellStartsNothing) {
  HHOOK refuse = SetWindowsHookExW(WH_CBT, refuseWindows, nullptr, GetCurrentThreadId());
  ASSERT_NE(refuse, nullptr) << "error " << GetLastError();
  Status started = shell_->start();
  // Removed before an assertion can leave the test: still set, the hook would refuse the windows
  // of later tests on this thread too.
  UnhookWindowsHookEx(refuse);
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().text().find("create the tray's main window"), std::string::npos) << started.error().text();
  EXPECT_EQ(shell_->mainWindow(), nullptr);
  // Icon data that has been filled in carries its own size, so 0 means it was never set up.
  EXPECT_EQ(shell_->icon().cbSize, 0u) << "an icon that no window answers";
  EXPECT_FALSE(shell_->refreshing());
}

// One answer of the link with the tip and the top-level menu it must lead to, the menu written as
// menuTexts gives it.
struct StateCase {
  std::string name;
  Fetched fetched;
  std::string tip;
  std::vector<std::string> menu;
};

// One shell goes through the cases in order, so a case also shows that nothing of the state before
// it stays behind. With the remote bridge off, the expected menu dims pairing as well as dropping
// the bridge's tick.
TEST_F(ShellTest, EachStateOfTheBridgeShowsItsTipAndMenu) {
  const std::vector<std::string> tail = {"----", "Wake on LAN Health", "----", "Quit"};
  // The last four entries are the same in these states, so a case lists just what stands above
  // them.
  auto with = [&](std::vector<std::string> head) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  BridgeStatus twoPhones = readyStatus({{"Pixel 8", "nodekey:01"}, {"Anna's iPhone", "nodekey:02"}});
  // One switch turned off, so the submenu check below can tell the switches apart.
  twoPhones.settings.power.sleep = false;
  // A vector, not an array: GCC 12 takes the array's clean-up after a throwing element for a read
  // of an optional not yet made (-Wmaybe-uninitialized).
  const std::vector<StateCase> cases = {
      {"not-installed", {CompanionState::NotInstalled, std::nullopt},
       "Velon Companion \u2014 Velon Companion isn't installed",
       with({"Velon Companion isn't installed (dimmed)"})},
      {"no-access", {CompanionState::NoAccess, std::nullopt},
       "Velon Companion \u2014 This account can't manage Velon Companion",
       with({"This account can't manage Velon Companion (dimmed)"})},
      {"not-running", {CompanionState::NotRunning, std::nullopt},
       "Velon Companion \u2014 Velon Companion isn't running",
       with({"Velon Companion isn't running (dimmed)", "Start Velon Companion"})},
      {"ready-no-phones", {CompanionState::Ready, readyStatus({}, false)}, "Velon Companion \u2014 DESKTOP-TEST",
       with({"DESKTOP-TEST (dimmed)", "----", "Pair a Phone\u2026 (dimmed)", "Paired Phones >", "----",
             "Network Scan (ticked)", "Power Controls >", "Remote Bridge"})},
      {"ready-two-phones", {CompanionState::Ready, twoPhones}, "Velon Companion \u2014 DESKTOP-TEST",
       with({"DESKTOP-TEST (dimmed)", "----", "Pair a Phone\u2026", "Paired Phones >", "----",
             "Network Scan (ticked)", "Power Controls >", "Remote Bridge (ticked)"})},
  };
  ASSERT_TRUE(succeeded(shell_->start()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    refreshTo(c.fetched);
    EXPECT_EQ(tip(), c.tip);
    HMENU menu = realiseMenu(shell_->currentMenu());
    EXPECT_EQ(menuTexts(menu), c.menu);
    if (c.fetched.status) {
      // Positions count the separators: 0 is the computer's name, 1 a separator, 2 "Pair a Phone",
      // 3 "Paired Phones", 4 a separator, 5 "Network Scan" and 6 "Power Controls". A new entry
      // above these moves both numbers.
      HMENU phones = GetSubMenu(menu, 3);
      HMENU power = GetSubMenu(menu, 6);
      if (c.fetched.status->clients.empty()) {
        EXPECT_EQ(menuTexts(phones), (std::vector<std::string>{"No phones paired (dimmed)"}));
      } else {
        EXPECT_EQ(menuTexts(phones), (std::vector<std::string>{"Pixel 8 >", "Anna's iPhone >"}));
        EXPECT_EQ(menuTexts(GetSubMenu(phones, 1)), (std::vector<std::string>{"Unpair"}));
        EXPECT_EQ(menuTexts(power), (std::vector<std::string>{"Shut Down (ticked)", "Restart (ticked)", "Sleep",
                                                                  "Lock (ticked)"}));
      }
    }
    // Destroys the submenus too, so phones and power are no longer valid after this.
    DestroyMenu(menu);
    EXPECT_TRUE(openMenu(WM_LBUTTONUP, "menu-" + c.name));
  }
}

TEST_F(ShellTest, OnlyReleasingAButtonOverTheIconOpensTheMenu) {
  ASSERT_TRUE(succeeded(shell_->start()));
  // A click sends the button going down as well as up, so a shell that answered both would open
  // the menu twice.
  for (WORD mouse : {WORD(WM_MOUSEMOVE), WORD(WM_LBUTTONDOWN), WORD(WM_RBUTTONDOWN), WORD(WM_LBUTTONDBLCLK)}) {
    EXPECT_FALSE(openMenu(mouse, "")) << mouse;
  }
  EXPECT_TRUE(openMenu(WM_LBUTTONUP, ""));
  EXPECT_TRUE(openMenu(WM_RBUTTONUP, ""));
}

TEST_F(ShellTest, SwitchesAndStartRunTheCompanionElevatedThenRefresh) {
  ASSERT_TRUE(succeeded(shell_->start()));
  refreshTo({CompanionState::Ready, readyStatus({})});
  // Read before the action, so that fetches made up to now can't satisfy the wait below.
  int fetches = link_->fetches();
  shell_->runAction(item("Sleep"));
  // The fetch count rises when a fetch begins, so the wait also asks for the refresh to have
  // ended, which is when its result is in the shell.
  ASSERT_TRUE(pumpUntil([&] { return link_->fetches() > fetches && !shell_->refreshing(); }));
  // The tick changes only with the next status, not with the choice.
  EXPECT_TRUE(shell_->status()->settings.power.sleep);

  // The link still reports the scan as on, so choosing the entry asks for "off".
  shell_->runAction(item("Network Scan"));
  refreshTo({CompanionState::NotRunning, std::nullopt});
  shell_->runAction(item("Start Velon Companion"));
  // Waits for the three choices, Sleep, Network Scan and Start, to be recorded in that order
  // before they are looked at by index.
  ASSERT_TRUE(pumpUntil([&] { return elevated().size() == 3; }));
  auto calls = elevated();
  const std::string exe = "C:\\Program Files\\Velon Companion\\velon-companion.exe";
  EXPECT_EQ(calls[0].file, exe);
  EXPECT_EQ(calls[0].parameters, "config set power.sleep off");
  EXPECT_EQ(calls[1].parameters, "config set network-scan off");
  EXPECT_EQ(calls[2].file, exe);
  // The account comes from the currentAccount fake and is quoted as one argument.
  EXPECT_EQ(calls[2].parameters, "service install --user \"TESTBOX\\alice\"");
}

TEST_F(ShellTest, ACompanionAStandardUserCouldChangeIsNotElevatedAndTheUserIsTold) {
  const std::string reason =
      "won't start velon-companion.exe with administrator rights: BUILTIN\\Users can change C:\\Tools";
  // The services are handed over in create(), so changing them takes a new shell. The one from
  // SetUp is dropped without having been started.
  Services services = fakeServices(link_);
  services.runAsAdministrator = [this](const std::string& file, const std::string& parameters) -> Status {
    std::lock_guard lock(mutex_);
    elevated_.push_back({file, parameters});
    return {};
  };
  std::vector<std::string> checked;
  services.checkElevationSource = [&](const std::string& file) -> Status {
    checked.push_back(file);
    return fail(reason);
  };
  shell_ = TrayShell::create(services);
  ASSERT_TRUE(succeeded(shell_->start()));
  refreshTo({CompanionState::Ready, readyStatus({})});
  for (const char* entry : {"Sleep", "Remote Bridge"}) {
    // Made before the action, because a message box holds the thread until its timer answers. The
    // two boxes carry the same text, so one picture is enough.
    DialogAnswerer ok(IDOK, std::string(entry) == "Sleep" ? "elevation-refused" : "");
    shell_->runAction(item(entry));
    EXPECT_EQ(ok.answered(), 1) << entry;
    EXPECT_EQ(ok.lastText(), reason) << entry;
  }
  refreshTo({CompanionState::NotRunning, std::nullopt});
  {
    DialogAnswerer ok(IDOK);
    shell_->runAction(item("Start Velon Companion"));
    EXPECT_EQ(ok.answered(), 1);
  }
  // Leaves time for an elevation that should not happen to be recorded before the list is checked
  // for being empty.
  pumpFor(100ms);
  EXPECT_TRUE(elevated().empty());
  // Three choices give three checks of the full path: a refusal is not remembered for the next
  // attempt.
  EXPECT_EQ(checked, std::vector<std::string>(3, "C:\\Program Files\\Velon Companion\\velon-companion.exe"));
}

TEST_F(ShellTest, UnpairAsksFirstAndUnpairsOnlyOnOk) {
  ASSERT_TRUE(succeeded(shell_->start()));
  refreshTo({CompanionState::Ready, readyStatus({{"Pixel 8", "nodekey:01"}, {"Tab", "nodekey:02"}})});
  {
    // The braces end this answerer before the next is made, as the timer callback knows just one
    // at a time.
    DialogAnswerer cancel(IDCANCEL);
    shell_->runAction(*shell_->currentMenu().find(3));  // the second phone's "Unpair"
    EXPECT_EQ(cancel.answered(), 1);
  }
  // Gives an unpairing started in spite of Cancel time to reach the link.
  pumpFor(50ms);
  EXPECT_TRUE(link_->unpaired().empty());
  {
    DialogAnswerer ok(IDOK, "unpair-confirm");
    shell_->runAction(*shell_->currentMenu().find(3));
    EXPECT_EQ(ok.answered(), 1);
    EXPECT_EQ(ok.lastText(), "Tab will no longer be able to wake devices through this bridge.");
  }
  ASSERT_TRUE(pumpUntil([&] { return !link_->unpaired().empty(); }));
  // The key goes to the link while the question shows the name; the first phone's key must not
  // turn up here.
  EXPECT_EQ(link_->unpaired(), (std::vector<std::string>{"nodekey:02"}));
}

TEST_F(ShellTest, ALongNameIsCutInTheTip) {
  ASSERT_TRUE(succeeded(shell_->start()));
  BridgeStatus s = readyStatus({});
  s.name = std::string(200, 'n');
  refreshTo({CompanionState::Ready, s});
  // szTip has room for 128 wide characters, the last of them the closing zero.
  EXPECT_EQ(std::wstring(shell_->icon().szTip).size(), 127u);
}

TEST_F(ShellTest, TheIconComesBackWhenTheTaskbarIsCreatedAgain) {
  ASSERT_TRUE(succeeded(shell_->start()));
  refreshTo({CompanionState::Ready, readyStatus({})});
  EXPECT_EQ(tip(), "Velon Companion \u2014 DESKTOP-TEST");
  // The taskbar broadcasts this message when it has been made anew and has lost its icons.
  // Registering the same string gives the same number in each program.
  SendMessageW(shell_->mainWindow(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  // The tip held the computer's name a moment ago, so the bare name shows that the icon was set up
  // from the start again.
  EXPECT_EQ(tip(), "Velon Companion");
  // NIM_MODIFY fails for an icon the taskbar doesn't know, so success means it was really added.
  EXPECT_TRUE(Shell_NotifyIconW(NIM_MODIFY, const_cast<NOTIFYICONDATAW*>(&shell_->icon())));
}

TEST_F(ShellTest, QuitEndsTheMessageLoop) {
  ASSERT_TRUE(succeeded(shell_->start()));
  shell_->runAction(item("Quit"));
  MSG msg;
  // PM_REMOVE takes the quit message out, so it isn't left in the queue for the next test on this
  // thread.
  EXPECT_TRUE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
}

TEST_F(ShellTest, ClosingTheHiddenWindowFromOutsideEndsTheProgramLikeQuit) {
  ASSERT_TRUE(succeeded(shell_->start()));
  // Default handling of WM_CLOSE would destroy the window at once, so the shell has to answer the
  // message itself.
  SendMessageW(shell_->mainWindow(), WM_CLOSE, 0, 0);
  // The window stays until the loop has ended, so the icon can still be removed with it.
  EXPECT_TRUE(IsWindow(shell_->mainWindow()));
  MSG msg;
  EXPECT_TRUE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
}

TEST_F(ShellTest, TheHealthViewOpensByItselfOnlyTheFirstTimeForAUser) {
  RegDeleteKeyValueW(HKEY_CURRENT_USER, L"SOFTWARE\\Velon Companion", L"WolSetupPromptShown");
  // The call both reads the mark and sets it, which is why the same question gets a different
  // answer the second time.
  EXPECT_FALSE(setupPromptShown());
  EXPECT_TRUE(setupPromptShown());
  DWORD value = 0, size = sizeof value;
  // RRF_RT_REG_DWORD makes the read fail for a value of another type, so the type is checked along
  // with the number.
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, L"SOFTWARE\\Velon Companion", L"WolSetupPromptShown", RRF_RT_REG_DWORD,
                         nullptr, &value, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(value, 1u);

  // Any other value than 1 has not seen the view yet.
  value = 0;
  RegSetKeyValueW(HKEY_CURRENT_USER, L"SOFTWARE\\Velon Companion", L"WolSetupPromptShown", REG_DWORD, &value,
                  sizeof value);
  EXPECT_FALSE(setupPromptShown());
  EXPECT_TRUE(setupPromptShown());
}

TEST_F(ShellTest, OpeningAViewThatIsOpenBringsItForward) {
  // Shared with the checks: the last view's may still run when the test has returned.
  auto checks = std::make_shared<std::atomic<int>>(0);
  Services services = fakeServices(link_);
  services.writeScript = [](std::string_view) -> Result<std::string> { return std::string("unused.ps1"); };
  services.runPowerShell = [checks](const std::string&) {
    ++*checks;
    return std::string("FastStartup=ok|Disabled\n");
  };
  shell_ = TrayShell::create(services);
  ASSERT_TRUE(succeeded(shell_->start()));
  shell_->openHealth();
  auto first = shell_->healthView();
  // With the first round finished here, a count still at 1 further down means the second open
  // started no checks.
  ASSERT_TRUE(pumpUntil([&] { return first->checksDone() == 1; }));
  shell_->openHealth();
  pumpFor(100ms);
  EXPECT_EQ(shell_->healthView(), first);
  EXPECT_EQ(*checks, 1);

  // Closed, it is forgotten: the next open makes a new one.
  first->window().close();
  EXPECT_EQ(shell_->healthView(), nullptr);
  shell_->openHealth();
  EXPECT_NE(shell_->healthView(), nullptr);
  // first still holds the closed view, so the new one can't have been given the same address and
  // the comparison means something.
  EXPECT_NE(shell_->healthView(), first);
}

}  // namespace
}  // namespace velon::tray
