// The pairing window against the real bridge: the bridge runtime homed on the Linux TLS test
// relay with Remote Bridge on, the window showing the code the bridge made, and velon-phone
// pairing from the code as the window painted it, then reaching the bridge through the relay;
// the tray menu lists the phone, and unpairing it there shuts the phone out.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "apps/velon-companion/bridge_runtime.h"
#include "base/file.h"
#include "base/json.h"
#include "control_link.h"
#include "live_bridge.h"
#include "platform/process.h"
#include "service/executable.h"
#include "state/settings.h"
#include "support/listener_owners.h"
#include "tunnelnet_endpoint/netns.h"
#include "tunnelnet_endpoint/test_relay.h"
#include "ui_support.h"
#include "win/pair_view.h"
#include "win/tray_shell.h"

namespace velon::tray {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr const char* kBridgeName = "DESKTOP-E2E";

// velon-phone.exe, copied beside this test program by the build.
std::string phoneProgram() {
  auto self = service::runningExecutable();
  if (!self) return {};
  return pathToUtf8(pathFromUtf8(*self).parent_path() / "velon-phone.exe");
}

class BridgePairingTest : public ::testing::Test {
 protected:
  // The skips come before the directories and the bridge are made. GoogleTest still runs TearDown
  // after a skip or a failed assertion here, so TearDown has to cope with members that were never
  // filled.
  void SetUp() override {
    if (!haveDisplay()) GTEST_SKIP() << "windows need an X display (scripts/test.sh starts Xvfb)";
    if (!tunnelnet::testing::insideTestNamespace()) GTEST_SKIP() << tunnelnet::testing::kNamespaceSkipReason;
    auto relay = tunnelnet::testing::TestRelay::tls();
    if (!relay) GTEST_SKIP() << relay.error().text();
    ASSERT_TRUE(std::filesystem::exists(pathFromUtf8(phoneProgram()))) << phoneProgram();
    ui::registerWindowClass();

    // The process id keeps runs at the same time apart; the removal clears what an earlier process
    // with the same id left behind.
    dir_ = std::filesystem::temp_directory_path() / ("tray-bridge-" + std::to_string(GetCurrentProcessId()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "bridge");
    const std::string bridgeDir = pathToUtf8(dir_ / "bridge");
    system_ = std::make_unique<ScopedSystemDirectory>(bridgeDir);

    state::Settings settings;
    settings.remoteBridge = true;
    ASSERT_TRUE(state::SaveSettings(bridgeDir, settings));
    const std::filesystem::path region = dir_ / "region.json";
    ASSERT_TRUE(writeFile(region, toFileJson(tunnelnet::derp::toJson(relay->region)), 0600));

    auto store = state::Store::Open(bridgeDir, kBridgeName);
    ASSERT_TRUE(store) << store.error().text();
    cli::options opts;
    opts.configDir = bridgeDir;
    opts.relayRegion = pathToUtf8(region);
    cli::BridgeSettings bridgeSettings;
    bridgeSettings.shutdownGrace = 2s;
    // Replaced by a cancellable context before the thread starts, because the lambda reads
    // running_ through this and TearDown cancels the same member.
    running_ = Context::background().withCancel();
    // store, opts and bridgeSettings are copied since they are locals of SetUp, while the bridge
    // runs on until TearDown.
    bridge_ = std::async(std::launch::async, [this, store = *store, opts, bridgeSettings] {
      return cli::runBridgeWith(running_, store, Logger::discard(), opts, bridgeSettings);
    });

    services_ = fakeServices(nullptr);
    services_.link = makeControlLink(
        {.listeners = testsupport::listenersOfThisProcess(), .peers = testsupport::peersOfThisProcess()});
    services_.encodeQr = encodePairingCode;
    services_.pairingTickMs = 100;
  }

  // The windows go first, while the bridge can still answer them, and the bridge must have
  // returned before its system directory and files are taken away.
  void TearDown() override {
    shell_.reset();
    view_.reset();
    pumpFor(20ms);
    if (main_ != nullptr) {
      ui::setMainWindow(nullptr, nullptr);
      DestroyWindow(main_);
    }
    if (bridge_.valid()) {
      // get() waits for runBridgeWith to return, so without the cancel before it the teardown
      // would hang.
      running_.cancel();
      Status stopped = bridge_.get();
      EXPECT_TRUE(stopped) << stopped.error().text();
    }
    system_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Puts --dir before the given arguments, so that pair, info and the last, refused call share the
  // phone's state. When the program cannot be run, the expectation fails here and the caller gets
  // exit code -1; that matters for the last call, which expects a non-zero code and would
  // otherwise pass.
  platform::ProcessResult phone(std::vector<std::string> args) {
    args.insert(args.begin(), {"--dir", pathToUtf8(dir_ / "phone")});
    auto ran = platform::runProcess(phoneProgram(), args, 60s);
    EXPECT_TRUE(ran) << ran.error().text();
    return ran ? *ran : platform::ProcessResult{-1, false, ""};
  }

  std::filesystem::path dir_;
  std::unique_ptr<ScopedSystemDirectory> system_;
  Context running_ = Context::background();
  std::future<Status> bridge_;
  Services services_;
  std::shared_ptr<PairView> view_;
  std::shared_ptr<TrayShell> shell_;
  HWND main_ = nullptr;
};

TEST_F(BridgePairingTest, APhonePairsFromThePaintedCodeAndReachesTheBridgeThroughTheRelay) {
  main_ = CreateWindowExW(0, ui::kWindowClass, L"main", 0, 0, 0, 0, 0, nullptr, nullptr, ui::instance(), nullptr);
  ui::setMainWindow(main_, [](UINT, WPARAM, LPARAM) { return std::optional<LRESULT>(); });

  // The bridge brings its tunnel up for the pairing before it answers.
  view_ = PairView::create(services_, nullptr);
  ASSERT_TRUE(pumpUntil([&] { return view_->page() != PairView::Page::Starting; }, 40s));
  ASSERT_EQ(view_->page(), PairView::Page::Code);
  const std::string uri = view_->session().uri;
  screenshot(view_->window().handle(), "pair-bridge-code");

  // The phone is given the text read from the picture, not the session's uri, so pairing fails if
  // the painted code cannot be scanned.
  const std::string read = zbarRead(clientPicture(view_->window().handle(), "pair-bridge-code-client"));
  ASSERT_EQ(read, uri);

  // velon-phone waits for its answer while the window goes on painting and polling.
  auto paired = std::async(std::launch::async, [&] { return phone({"pair", read, "--name", "Pixel 8"}); });
  // wait_for(0s) asks without blocking, which leaves this thread free to handle window messages.
  // If the wait runs out, the future's destructor still blocks until the phone program's run has
  // ended, for which phone() sets a limit of 60 s.
  ASSERT_TRUE(pumpUntil([&] { return paired.wait_for(0s) == std::future_status::ready; }, 60s));
  platform::ProcessResult pairing = paired.get();
  ASSERT_EQ(pairing.exitCode, 0) << pairing.output;

  ASSERT_TRUE(pumpUntil([&] { return view_->page() == PairView::Page::Paired; }, 10s));
  bool named = false;
  for (HWND c : view_->window().controls()) named = named || windowText(c) == "Pixel 8 paired";
  EXPECT_TRUE(named);
  screenshot(view_->window().handle(), "pair-bridge-success");

  platform::ProcessResult info = phone({"info"});
  EXPECT_EQ(info.exitCode, 0) << info.output;
  EXPECT_NE(info.output.find(kBridgeName), std::string::npos) << info.output;

  // The tray shows the phone, and unpairing it there shuts the phone out.
  view_.reset();
  // The shell has a main window of its own, so the test's window is taken down first; clearing
  // main_ keeps TearDown from destroying it twice.
  ui::setMainWindow(nullptr, nullptr);
  DestroyWindow(main_);
  main_ = nullptr;
  shell_ = TrayShell::create(services_);
  ASSERT_TRUE(succeeded(shell_->start()));
  ASSERT_TRUE(pumpUntil([&] { return shell_->refreshesDone() > 0; }));
  EXPECT_EQ(narrow(shell_->icon().szTip), std::string("Velon Companion \u2014 ") + kBridgeName);
  HMENU menu = realiseMenu(shell_->currentMenu());
  EXPECT_EQ(menuTexts(GetSubMenu(menu, 3)), (std::vector<std::string>{"Pixel 8 >"}));
  DestroyMenu(menu);
  {
    MenuCloser closer("bridge-menu-paired");
    SendMessageW(shell_->mainWindow(), ui::kTrayCallbackMessage, 1, WM_RBUTTONUP);
    pumpFor(30ms);
    EXPECT_TRUE(closer.seen());
  }
  // Held in a local, so that unpair keeps pointing into a menu that lives on while the shell
  // refreshes.
  const Menu current = shell_->currentMenu();
  const MenuEntry* unpair = current.find(2);  // the phone's "Unpair"
  ASSERT_NE(unpair, nullptr);
  ASSERT_EQ(unpair->phone.name, "Pixel 8");
  int done = shell_->refreshesDone();
  {
    DialogAnswerer ok(IDOK);
    shell_->runAction(*unpair);
    EXPECT_EQ(ok.answered(), 1);
  }
  // The unpair runs in the background and a refresh follows it; refreshes show the list as the
  // bridge has it.
  bool gone = false;
  for (auto until = std::chrono::steady_clock::now() + 15s; !gone && std::chrono::steady_clock::now() < until;) {
    // A refresh already under way may have asked the bridge before the unpair, so it is left to
    // finish first. With 4 refreshes done, the loop then starts another and waits for the count to
    // reach 5 before it looks at the phones.
    ASSERT_TRUE(pumpUntil([&] { return !shell_->refreshing(); }));
    done = shell_->refreshesDone();
    shell_->refresh();
    ASSERT_TRUE(pumpUntil([&] { return shell_->refreshesDone() > done; }));
    gone = shell_->status() && shell_->status()->clients.empty();
    if (!gone) pumpFor(200ms);
  }
  EXPECT_TRUE(gone);
  // The phone still has its own files from the pairing, so it is the bridge's side that must turn
  // it away.
  platform::ProcessResult refused = phone({"info", "--timeout", "5"});
  EXPECT_NE(refused.exitCode, 0) << refused.output;
}

}  // namespace
}  // namespace velon::tray
