// The tray's windows against a real control API and pairing endpoint on loopback, reached
// through the program's own link and QR encoder.

#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.h"
#include "control_link.h"
#include "live_bridge.h"
#include "pairing/uri.h"
#include "support/listener_owners.h"
#include "ui_support.h"
#include "win/pair_view.h"
#include "win/tray_shell.h"

namespace velon::tray {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Gives each test a folder of its own that serves as the system state directory, a live bridge on
// it, and services whose link leads to that bridge. A test then uses either startShell() or
// useOwnMainWindow(), so that one main window receives the work posted to the UI.
class LiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp here, but TearDown still runs, as it does after a failed assertion
    // below. TearDown therefore has to cope with members that were never set.
    if (!haveDisplay()) GTEST_SKIP() << "windows need an X display (scripts/test.sh starts Xvfb)";
    ui::registerWindowClass();
    // Process id and test name keep test programs running side by side apart. Clearing the folder
    // first removes what an earlier process with the same id may have left, such as a token or
    // paired phones.
    dir_ = std::filesystem::temp_directory_path() /
           ("tray-live-" + std::to_string(GetCurrentProcessId()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // The bridge is told its folder directly, but the link is not: this override is what leads the
    // link to the token file, which the tests remove or replace to change the state it reports.
    system_ = std::make_unique<ScopedSystemDirectory>(pathToUtf8(dir_));
    auto bridge = LiveBridge::start(pathToUtf8(dir_), "DESKTOP-LIVE");
    ASSERT_TRUE(bridge) << bridge.error().text();
    bridge_ = std::move(*bridge);

    services_ = fakeServices(nullptr);
    // Takes the place of the null link given above. The bridge's servers run inside the test
    // process, so the lookups of listeners and peers are the ones for this process.
    services_.link =
        makeControlLink({.port = bridge_->controlPort(),
                         .listeners = testsupport::listenersOfThisProcess(),
                         .peers = testsupport::peersOfThisProcess()});
    services_.encodeQr = encodePairingCode;
    services_.pairingTickMs = 100;
  }
  void TearDown() override {
    // The windows go first, and the short pump handles what they left in the queue while the main
    // window still exists. The bridge stops before its folder is deleted.
    shell_.reset();
    view_.reset();
    pumpFor(20ms);
    if (main_ != nullptr) {
      ui::setMainWindow(nullptr, nullptr);
      DestroyWindow(main_);
    }
    bridge_.reset();
    system_.reset();
    std::error_code ec;
    // With the error code, a file that cannot be deleted does not throw out of the teardown.
    std::filesystem::remove_all(dir_, ec);
  }

  // A failed ASSERT in this and the other void helpers leaves only the helper; the calling test
  // carries on with the failure recorded.
  void startShell() {
    shell_ = TrayShell::create(services_);
    ASSERT_TRUE(succeeded(shell_->start()));
  }
  void refresh() {
    // A refresh already under way may have read the bridge before the change under test, so it is
    // left to finish first. Only then is the count taken: with 4 done, the wait ends at 5, and
    // that one began after the change.
    ASSERT_TRUE(pumpUntil([&] { return !shell_->refreshing(); }));
    int done = shell_->refreshesDone();
    shell_->refresh();
    ASSERT_TRUE(pumpUntil([&] { return shell_->refreshesDone() > done; }));
  }
  std::string tip() const { return narrow(shell_->icon().szTip); }
  bool openMenu(const std::string& shot) {
    // Has to exist before the message is sent: an open popup menu runs its own message loop, so
    // SendMessageW does not return until something closes the menu.
    MenuCloser closer(shot);
    SendMessageW(shell_->mainWindow(), ui::kTrayCallbackMessage, 1, WM_RBUTTONUP);
    pumpFor(30ms);
    return closer.seen();
  }
  // Pairs a phone through the API as the pairing window and the phone together do.
  std::string pairPhone(const std::string& name) {
    auto session = services_.link->beginPairing();
    // EXPECT and an early return, because ASSERT works only in functions that return void. Callers
    // get an empty key on failure.
    EXPECT_TRUE(session) << session.error().text();
    if (!session) return {};
    auto key = bridge_->pairPhone(session->uri, name);
    EXPECT_TRUE(key) << key.error().text();
    return key.value_or("");
  }
  // A window to receive the UI work when no shell is there.
  void useOwnMainWindow() {
    main_ = CreateWindowExW(0, ui::kWindowClass, L"main", 0, 0, 0, 0, 0, nullptr, nullptr, ui::instance(), nullptr);
    ui::setMainWindow(main_, [](UINT, WPARAM, LPARAM) { return std::optional<LRESULT>(); });
  }
  void writeToken(const std::string& text) { ASSERT_TRUE(writeFile(dir_ / "control-token", text, 0600)); }

  std::filesystem::path dir_;
  std::unique_ptr<ScopedSystemDirectory> system_;
  std::unique_ptr<LiveBridge> bridge_;
  Services services_;
  std::shared_ptr<TrayShell> shell_;
  std::shared_ptr<PairView> view_;
  HWND main_ = nullptr;
};

// The cases build on one another and their order matters: the token file is removed, then replaced
// by a directory, then written back, then phones are added. The case that destroys the bridge has
// to come last, since the earlier ones call it.
TEST_F(LiveTest, TheTrayShowsEachStateOfTheBridge) {
  // Kept from the start, because the third case needs it to write the file back.
  const std::string token = bridge_->token();
  const std::vector<std::string> tail = {"----", "Wake on LAN Health", "----", "Quit"};
  auto with = [&](std::vector<std::string> head) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string tip;
    std::vector<std::string> menu;
    std::vector<std::string> phones;  // the "Paired Phones" submenu, with a status
  };
  // Left at the defaults, which the third case expects to show as network scan on and remote
  // bridge off. The other set differs from it in two members only.
  state::Settings noRemote;
  state::Settings remoteNoSleep;
  remoteNoSleep.remoteBridge = true;
  remoteNoSleep.power.sleep = false;
  const Case cases[] = {
      {"not-installed", [&] { std::filesystem::remove(dir_ / "control-token"); },
       "Velon Companion \u2014 Velon Companion isn't installed", with({"Velon Companion isn't installed (dimmed)"})},
      // Windows refuses to open a directory as a file: the token cannot be read by this account.
      {"no-access", [&] { std::filesystem::create_directory(dir_ / "control-token"); },
       "Velon Companion \u2014 This account can't manage Velon Companion",
       with({"This account can't manage Velon Companion (dimmed)"})},
      {"ready-no-phones",
       [&] {
         std::filesystem::remove(dir_ / "control-token");
         writeToken(token);
         bridge_->setSettings(noRemote);
       },
       "Velon Companion \u2014 DESKTOP-LIVE",
       with({"DESKTOP-LIVE (dimmed)", "----", "Pair a Phone\u2026 (dimmed)", "Paired Phones >", "----",
             "Network Scan (ticked)", "Power Controls >", "Remote Bridge"}),
       {"No phones paired (dimmed)"}},
      {"ready-two-phones",
       [&] {
         bridge_->setSettings(remoteNoSleep);
         pairPhone("Pixel 8");
         pairPhone("Anna's iPhone");
       },
       "Velon Companion \u2014 DESKTOP-LIVE",
       with({"DESKTOP-LIVE (dimmed)", "----", "Pair a Phone\u2026", "Paired Phones >", "----",
             "Network Scan (ticked)", "Power Controls >", "Remote Bridge (ticked)"}),
       {"Pixel 8 >", "Anna's iPhone >"}},
      {"not-running", [&] { bridge_.reset(); }, "Velon Companion \u2014 Velon Companion isn't running",
       with({"Velon Companion isn't running (dimmed)", "Start Velon Companion"})},
  };
  startShell();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    refresh();
    EXPECT_EQ(tip(), c.tip);
    HMENU menu = realiseMenu(shell_->currentMenu());
    EXPECT_EQ(menuTexts(menu), c.menu);
    // An empty list means that the case does not look at the submenu, not that the submenu should
    // be empty.
    if (!c.phones.empty()) {
      // Positions count from zero and include labels and separators: name 0, separator 1, pairing
      // 2, phones 3, separator 4, scan 5, power 6.
      EXPECT_EQ(menuTexts(GetSubMenu(menu, 3)), c.phones);
    }
    if (c.name == "ready-two-phones") {
      EXPECT_EQ(menuTexts(GetSubMenu(menu, 6)),
                (std::vector<std::string>{"Shut Down (ticked)", "Restart (ticked)", "Sleep", "Lock (ticked)"}));
    }
    // The native menu belongs to the test; destroying it takes its submenus along.
    DestroyMenu(menu);
    EXPECT_TRUE(openMenu("live-menu-" + c.name));
  }
}

TEST_F(LiveTest, UnpairFromTheMenuRemovesThePhoneFromTheBridge) {
  std::string pixel = pairPhone("Pixel 8");
  std::string tablet = pairPhone("Tablet");
  startShell();
  refresh();
  // Held in a variable for the whole test, because the entry found below points into it.
  Menu menu = shell_->currentMenu();
  // Remote Bridge is off here, but the dimmed pairing item still takes identifier 1; the first
  // phone's entry is then 2 and the second's 3.
  const MenuEntry* unpair = menu.find(3);  // the second phone's "Unpair"
  ASSERT_NE(unpair, nullptr);
  ASSERT_EQ(unpair->phone.name, "Tablet");
  int done = shell_->refreshesDone();
  {
    // Set up before the action runs, because the question is a modal dialog that would otherwise
    // wait for a user.
    DialogAnswerer ok(IDOK);
    shell_->runAction(*unpair);
    EXPECT_EQ(ok.answered(), 1);
  }
  // The refresh after the unpair shows the list as the bridge now has it.
  ASSERT_TRUE(pumpUntil([&] { return shell_->refreshesDone() > done && !bridge_->revoked().empty(); }));
  // The refresh counted above may have started before the bridge handled the removal. This one
  // starts after it, so the phone list compared below is certain to be newer.
  refresh();
  EXPECT_EQ(bridge_->revoked(), (std::vector<std::string>{tablet}));
  ASSERT_TRUE(shell_->status());
  EXPECT_EQ(shell_->status()->clients, (std::vector<Phone>{{"Pixel 8", pixel}}));
}

TEST_F(LiveTest, ThePaintedCodeReadsAsTheSessionsUriAndAPhoneUsingItEndsOnTheSuccessPage) {
  state::Settings settings;
  settings.remoteBridge = true;
  bridge_->setSettings(settings);
  // A phone that is already on the list when the window opens: the success page must name the new
  // one instead.
  std::string earlier = pairPhone("Old Phone");
  useOwnMainWindow();
  view_ = PairView::create(services_, nullptr);
  ASSERT_TRUE(pumpUntil([&] { return view_->page() != PairView::Page::Starting; }));
  ASSERT_EQ(view_->page(), PairView::Page::Code);
  const std::string uri = view_->session().uri;
  EXPECT_TRUE(uri.starts_with(pairing::kURIPrefix)) << uri;
  screenshot(view_->window().handle(), "pair-live-code");

  // What a phone's camera sees: the code as the window paints it.
  std::string read = zbarRead(clientPicture(view_->window().handle(), "pair-live-code-client"));
  // An ASSERT, since the pairing below uses the text read from the picture and not the session's
  // own, so it depends on the painted code alone.
  ASSERT_EQ(read, uri);

  auto key = bridge_->pairPhone(read, "Pixel 8");
  ASSERT_TRUE(key) << key.error().text();
  // Nothing here tells the window about the phone. Pumping messages gives it the chance to find
  // out and turn the page by itself.
  ASSERT_TRUE(pumpUntil([&] { return view_->page() == PairView::Page::Paired; }));
  bool named = false;
  for (HWND c : view_->window().controls()) named = named || windowText(c) == "Pixel 8 paired";
  EXPECT_TRUE(named);
  screenshot(view_->window().handle(), "pair-live-success");
  // Each pairing must yield a key of its own.
  EXPECT_NE(earlier, *key);
}

}  // namespace
}  // namespace velon::tray
