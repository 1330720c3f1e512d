/*
 * Drives the pairing window against a fake link and a clock that the tests move by hand. SetUp
 * puts both into services_, open() creates the view from them, and the tests then pump messages
 * until the page they wait for appears. Changing the link or the clock before or after open()
 * steers the view from Starting to Code, Paired or Failed. closed_ counts how often the view
 * reports that it was closed.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "base/file.h"
#include "ui_support.h"
#include "win/pair_view.h"

namespace velon::tray {
namespace {

using namespace testing;
using namespace std::chrono_literals;

const std::string kUri = "velon://bridge/pair?a=100.64.0.7&c=abcdefghijklmnopqrstuv&h=192.168.1.20&n=DESKTOP-TEST&p=20389&v=1";

class PairViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveDisplay()) GTEST_SKIP() << "windows need an X display (scripts/test.sh starts Xvfb)";
    ui::registerWindowClass();
    main_ = CreateWindowExW(0, ui::kWindowClass, L"main", 0, 0, 0, 0, 0, nullptr, nullptr, ui::instance(), nullptr);
    ui::setMainWindow(main_, [](UINT, WPARAM, LPARAM) { return std::optional<LRESULT>(); });
    link_ = std::make_shared<FakeLink>();
    link_->set({CompanionState::Ready, readyStatus({{"Old Phone", "nodekey:01"}})});
    clock_ = std::make_shared<TestClock>(Time::fromUnix(1'800'000'000));
    // 299.6 seconds are left, which the countdown rounds to 300 and shows as 5:00.
    link_->setSession(PairingSession{kUri, clock_->now() + std::chrono::milliseconds(299'600)});
    services_ = fakeServices(link_);
    services_.clock = [clock = clock_] { return clock->now(); };
  }
  void TearDown() override {
    // The view goes first and the queue is pumped while the main window still exists. The main
    // window is then taken out of ui before it is destroyed.
    view_.reset();
    pumpFor(20ms);
    // TearDown also runs after a skipped SetUp, and main_ is still null then.
    if (main_ != nullptr) {
      ui::setMainWindow(nullptr, nullptr);
      DestroyWindow(main_);
    }
  }
  void open() {
    view_ = PairView::create(services_, [this] { ++closed_; });
  }
  bool reach(PairView::Page page) {
    return pumpUntil([&] { return view_->page() == page; });
  }
  // Sends the parent the same WM_COMMAND that a pressed button sends. SendMessageW returns only
  // after the window has handled it, so a caller can check the direct effects on its next line.
  void click(HWND button) {
    SendMessageW(view_->window().handle(), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(button), BN_CLICKED),
                 reinterpret_cast<LPARAM>(button));
  }
  // Needs the exact caption, takes the first match and gives null when there is none.
  HWND buttonWithText(const std::string& text) {
    for (HWND c : view_->window().controls()) {
      if (windowText(c) == text) return c;
    }
    return nullptr;
  }

  HWND main_ = nullptr;
  std::shared_ptr<FakeLink> link_;
  Services services_;
  std::shared_ptr<TestClock> clock_;
  std::shared_ptr<PairView> view_;
  int closed_ = 0;
};

TEST_F(PairViewTest, AllPagesFromStartToAPairedPhone) {
  // Holding back the pairing answer keeps the view on the Starting page long enough to check it
  // and take a picture.
  link_->holdPairing(true);
  open();
  EXPECT_EQ(view_->page(), PairView::Page::Starting);
  pumpFor(300ms);
  screenshot(view_->window().handle(), "pair-starting");
  link_->holdPairing(false);
  ASSERT_TRUE(reach(PairView::Page::Code));
  pumpFor(200ms);
  screenshot(view_->window().handle(), "pair-code");
  EXPECT_EQ(view_->session().uri, kUri);
  EXPECT_EQ(windowText(view_->expiryLabel()), "This code expires in 5:00");

  // 25 modules at 96 DPI: 8-pixel modules in a 200-pixel square at (70, 34); the top-left
  // finder pattern is dark at its corner, light just inside its ring.
  EXPECT_EQ(clientPixel(view_->window().handle(), 71, 35), RGB(0, 0, 0));
  // The point (79, 43) lies one pixel inside the module at row 1, column 1.
  EXPECT_EQ(clientPixel(view_->window().handle(), 70 + 8 + 1, 34 + 8 + 1), GetSysColor(COLOR_WINDOW));

  click(view_->actionButton());
  EXPECT_EQ(windowText(view_->actionButton()), "Copied");
  // The link carries the one-time code and the pre-shared key: no history, no cloud, no monitors.
  for (const wchar_t* mark : {L"ExcludeClipboardContentFromMonitorProcessing", L"CanIncludeInClipboardHistory",
                              L"CanUploadToCloudClipboard"}) {
    EXPECT_EQ(clipboardDword(mark), DWORD{0}) << narrow(mark);
  }

  // 299.6 - 238.6 leaves 61 seconds, shown as 1:01. The button must still say "Copied", so a
  // countdown update does not reset its caption.
  clock_->advance(std::chrono::milliseconds(238'600));
  ASSERT_TRUE(pumpUntil([&] { return windowText(view_->expiryLabel()) == "This code expires in 1:01"; }));
  EXPECT_EQ(windowText(view_->actionButton()), "Copied");

  // Past the expiry: a grey code, no countdown, and a button for a new code.
  clock_->advance(std::chrono::seconds(62));
  // 62 seconds taken from the 61 that were left put the clock one second past the expiry.
  ASSERT_TRUE(pumpUntil([&] { return view_->expired(); }));
  pumpFor(100ms);
  EXPECT_EQ(windowText(view_->expiryLabel()), "");
  EXPECT_EQ(windowText(view_->actionButton()), "Show a New Code");
  // This is the corner pixel that was black while the code was valid.
  EXPECT_EQ(clientPixel(view_->window().handle(), 71, 35), RGB(0xD9, 0xD9, 0xD9));
  // Repainting the grey code leaves the button drawn, not erased with the background.
  pumpFor(100ms);
  EXPECT_GT(screenPixelsOtherThan(view_->actionButton(), GetSysColor(COLOR_WINDOW)), 0);
  screenshot(view_->window().handle(), "pair-expired");

  // The watch goes on after expiry; a phone already paired before never counts, the first
  // new one in the list does.
  link_->addPhone({"Old Phone", "nodekey:01"});
  link_->addPhone({"Pixel 8", "nodekey:0a"});
  link_->addPhone({"Tablet", "nodekey:0b"});
  ASSERT_TRUE(reach(PairView::Page::Paired));
  pumpFor(100ms);
  screenshot(view_->window().handle(), "pair-success");
  EXPECT_NE(buttonWithText("Pixel 8 paired"), nullptr);
  HWND done = buttonWithText("Done");
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(GetDlgCtrlID(done), IDOK);
  click(done);
  pumpFor(20ms);
  EXPECT_FALSE(view_->window().alive());
  // Done closes the window, and the callback given to create() has run exactly once.
  EXPECT_EQ(closed_, 1);
}

TEST_F(PairViewTest, APhonePairedBeforeNeverEndsTheWatch) {
  open();
  ASSERT_TRUE(reach(PairView::Page::Code));
  // Same key under another name: a phone is recognised by its key, so a rename does not make it
  // new.
  link_->set({CompanionState::Ready, readyStatus({{"Old Phone renamed", "nodekey:01"}})});
  int fetches = link_->fetches();
  // Waiting for three more fetches makes sure the watch has polled after the renamed status was
  // set. Without that, the page check below could pass before the view had looked at it.
  ASSERT_TRUE(pumpUntil([&] { return link_->fetches() >= fetches + 3; }));
  pumpFor(50ms);
  EXPECT_EQ(view_->page(), PairView::Page::Code);
}

TEST_F(PairViewTest, ASessionThatHasAlreadyExpiredShowsTheExpiredLookAtOnce) {
  // One second in the past, so the Code page must come up expired without the clock moving.
  link_->setSession(PairingSession{kUri, clock_->now() - std::chrono::seconds(1)});
  open();
  ASSERT_TRUE(reach(PairView::Page::Code));
  EXPECT_TRUE(view_->expired());
  EXPECT_EQ(windowText(view_->actionButton()), "Show a New Code");

  // "Show a New Code" asks for a new session.
  link_->setSession(PairingSession{kUri + "x", clock_->now() + std::chrono::minutes(10)});
  click(view_->actionButton());
  // The page alone proves nothing, because the view was on the Code page before the click too.
  // Only a code that is not expired shows that the new session has arrived.
  ASSERT_TRUE(pumpUntil([&] { return view_->page() == PairView::Page::Code && !view_->expired(); }));
  EXPECT_EQ(view_->session().uri, kUri + "x");
  EXPECT_EQ(windowText(view_->expiryLabel()), "This code expires in 10:00");
}

// arrange breaks one thing in the link or the services. The rows cover a refused pairing request,
// a missing bridge status and an address that cannot be encoded as a code.
struct FailureCase {
  std::string name;
  std::function<void(FakeLink&, Services&)> arrange;
};

TEST_F(PairViewTest, AnyFailureShowsTheFailurePageAndTryAgainStartsOver) {
  const FailureCase cases[] = {
      {"pairing refused", [](FakeLink& l, Services&) { l.setSession(fail("bridge returned 503 Service Unavailable: Remote Bridge is off")); }},
      {"no status", [](FakeLink& l, Services&) { l.set({CompanionState::NotRunning, std::nullopt}); }},
      {"code too long", [](FakeLink&, Services& s) { s.encodeQr = [](std::string_view) -> Result<ModuleGrid> { return fail("data too long"); }; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Has to come after SetUp, which builds the link and the services, and before open(), which
    // starts the pairing.
    c.arrange(*link_, services_);
    open();
    ASSERT_TRUE(reach(PairView::Page::Failed));
    pumpFor(100ms);
    if (c.name == "pairing refused") screenshot(view_->window().handle(), "pair-failed");
    HWND retry = buttonWithText("Try Again");
    ASSERT_NE(retry, nullptr);
    EXPECT_EQ(GetDlgCtrlID(retry), IDOK);
    TearDown();
  }
  // The framework runs TearDown after the test body, so this last round does not call it itself.
  SetUp();
  link_->setSession(fail("tunnel is not running yet"));
  open();
  ASSERT_TRUE(reach(PairView::Page::Failed));
  // The link is repaired before the click, so reaching the Code page shows that Try Again makes a
  // new request and does not reuse the failed result.
  link_->setSession(PairingSession{kUri, clock_->now() + std::chrono::minutes(10)});
  click(buttonWithText("Try Again"));
  EXPECT_TRUE(reach(PairView::Page::Code));
}

TEST_F(PairViewTest, ClosingWhileStartingDropsTheResult) {
  link_->holdPairing(true);
  open();
  view_->window().close();
  EXPECT_EQ(closed_, 1);
  // The answer is released only after the window has closed. It must neither change the page nor
  // run the closed callback a second time. view_ still holds the object, so its page can be read
  // without a window.
  link_->holdPairing(false);
  pumpFor(300ms);
  EXPECT_EQ(view_->page(), PairView::Page::Starting);
  EXPECT_FALSE(view_->window().alive());
  EXPECT_EQ(closed_, 1);
}

}  // namespace
}  // namespace velon::tray
