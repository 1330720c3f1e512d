/*
 * Tests the window toolkit in ui:: against real windows: closing, button identifiers, sizes,
 * fonts, work handed over from other threads, and the clipboard. The fixture makes a hidden main
 * window and registers it before each test, then removes it afterwards. Posted messages and queued
 * work take effect only while a test pumps, so most checks of them follow pumpUntil or pumpFor.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "base/file.h"
#include "ui_support.h"
#include "win/ui.h"

namespace velon::tray {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// A hidden main window that receives the UI work, as the tray's own does.
class ToolkitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveDisplay()) GTEST_SKIP() << "windows need an X display (scripts/test.sh starts Xvfb)";
    ui::registerWindowClass();
    main_ = CreateWindowExW(0, ui::kWindowClass, L"main", 0, 0, 0, 0, 0, nullptr, nullptr, ui::instance(), nullptr);
    ui::setMainWindow(main_, [](UINT, WPARAM, LPARAM) { return std::optional<LRESULT>(); });
  }
  // Runs after a skipped SetUp as well, when main_ is still null. The registration is cleared
  // first so the toolkit never holds a destroyed window.
  void TearDown() override {
    if (main_ != nullptr) {
      ui::setMainWindow(nullptr, nullptr);
      DestroyWindow(main_);
    }
  }
  HWND main_ = nullptr;
};

TEST_F(ToolkitTest, EscapeDestroysAToolWindowAndRunsItsCloseActionOnce) {
  int closed = 0;
  auto window = std::make_unique<ui::Window>("Escape", 300, [&] { ++closed; });
  HWND button = window->button("Press", 24, 24, 100, false, [] {});
  window->show(80);
  SetFocus(button);
  // Posted and not sent, so that the key passes through ui::dispatchMessage in the pump; a sent
  // message would go straight to the button. The focus is on a child, so Escape has to work from
  // there too.
  PostMessageW(button, WM_KEYDOWN, VK_ESCAPE, 0);
  ASSERT_TRUE(pumpUntil([&] { return !window->alive(); }, 5s));
  pumpFor(50ms);
  EXPECT_EQ(closed, 1);
  // Destroying the object after its window has gone must not run the close action again.
  window.reset();
  EXPECT_EQ(closed, 1);
}

TEST_F(ToolkitTest, ButtonIdentifiersStartAgainAfterClear) {
  ui::Window window("Buttons", 300, nullptr);
  EXPECT_EQ(GetDlgCtrlID(window.button("A", 0, 0, 50, false, [] {})), 100);
  EXPECT_EQ(GetDlgCtrlID(window.button("B", 0, 40, 50, false, [] {})), 101);
  EXPECT_EQ(GetDlgCtrlID(window.button("OK", 0, 80, 50, true, [] {})), IDOK);
  window.clear();
  EXPECT_TRUE(window.controls().empty());
  int pressed = 0;
  HWND again = window.button("C", 0, 0, 50, false, [&] { ++pressed; });
  EXPECT_EQ(GetDlgCtrlID(again), 100);
  // Identifier 100 belonged to button A before clear; the click must now reach the action of C.
  SendMessageW(window.handle(), WM_COMMAND, MAKEWPARAM(100, BN_CLICKED), reinterpret_cast<LPARAM>(again));
  EXPECT_EQ(pressed, 1);
}

TEST_F(ToolkitTest, ASecondShowKeepsThePlaceAndChangesTheSize) {
  ui::Window window("Resize", 300, nullptr);
  window.label("Some text", 24, 24, 252, ui::kBody, false);
  window.show(100);
  // Moves the window to a place of the test's own choosing, so a second show that positioned it
  // anew would be noticed.
  SetWindowPos(window.handle(), nullptr, 37, 41, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  pumpFor(50ms);
  RECT before{};
  GetWindowRect(window.handle(), &before);
  window.show(200);
  pumpFor(50ms);
  RECT after{}, client{};
  GetWindowRect(window.handle(), &after);
  GetClientRect(window.handle(), &client);
  EXPECT_EQ(after.left, before.left);
  EXPECT_EQ(after.top, before.top);
  EXPECT_EQ(client.right, window.scale(300));
  EXPECT_EQ(client.bottom, window.scale(200));
}

TEST_F(ToolkitTest, LabelsAreScaledAndMeasured) {
  ui::Window window("Labels", 520, nullptr);
  // The height returned is in unscaled units, as the width passed in is; the window on screen has
  // both multiplied by the scale.
  auto [label, height] = window.label(
      "A long line of text that has to wrap at least once inside a narrow label of the window.", 24, 24, 120,
      ui::kBody, false);
  RECT r{};
  GetWindowRect(label, &r);
  EXPECT_EQ(r.right - r.left, window.scale(120));
  EXPECT_EQ(r.bottom - r.top, window.scale(height));
  EXPECT_GT(height, window.measure("One line", ui::kBody, 120));  // it wrapped
}

TEST_F(ToolkitTest, FontsFollowTheDpi) {
  // A negative height is a character height in pixels: -18 at 144 dpi and -12 at 96 dpi are both 9
  // points, as 18 * 72 / 144 = 9.
  struct Case { int kind; unsigned dpi; LONG height; LONG weight; };
  const Case cases[] = {{ui::kBody, 144, -18, 400}, {ui::kRowTitle, 96, -12, 600}, {ui::kHeading, 96, -14, 600},
                        {ui::kSymbol, 96, -48, 400}, {7, 96, -12, 400}};
  for (const auto& c : cases) {
    LOGFONTW lf{};
    ASSERT_TRUE(GetObjectW(ui::font(c.kind, c.dpi), sizeof lf, &lf));
    EXPECT_EQ(lf.lfHeight, c.height) << c.kind;
    EXPECT_EQ(lf.lfWeight, c.weight) << c.kind;
    EXPECT_EQ(lf.lfQuality, CLEARTYPE_QUALITY);
  }
  EXPECT_EQ(ui::font(ui::kBody, 120), ui::font(ui::kBody, 120));  // made once
}

TEST_F(ToolkitTest, WorkFromManyThreadsRunsOnTheUiThreadInCallOrder) {
  const DWORD uiThread = GetCurrentThreadId();
  // Neither this list nor offThread has a lock: the queued work is meant to run on this one
  // thread.
  std::vector<std::pair<int, int>> ran;
  bool offThread = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        ui::onUI([&, t, i] {
          if (GetCurrentThreadId() != uiThread) offThread = true;
          ran.emplace_back(t, i);
        });
      }
    });
  }
  // Nothing is pumped until the threads have ended, so onUI must return without waiting for its
  // work; otherwise this join would hang.
  for (auto& th : threads) th.join();
  ASSERT_TRUE(pumpUntil([&] { return ran.size() == 200; }));
  EXPECT_FALSE(offThread);
  // Order is promised within a thread, not between threads: each thread's numbers must start at 0
  // and rise by one, however the four are mixed.
  std::map<int, int> last;
  for (auto [t, i] : ran) {
    EXPECT_EQ(i, last.contains(t) ? last[t] + 1 : 0) << "thread " << t;
    last[t] = i;
  }
}

// Gives an empty string both when there is no text and when the clipboard cannot be opened.
std::wstring clipboardText() {
  std::wstring text;
  if (!OpenClipboard(nullptr)) return text;
  if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
    if (auto* p = static_cast<const wchar_t*>(GlobalLock(data))) {
      text = p;
      GlobalUnlock(data);
    }
  }
  CloseClipboard();
  return text;
}

TEST_F(ToolkitTest, ClipboardTakesUnicodeTextButNotTextWithAZero) {
  ui::copyToClipboard(main_, "velon://bridge/pair?n=Caf\u00e9");
  EXPECT_EQ(clipboardText(), L"velon://bridge/pair?n=Caf\u00e9");
  // The length of 8 keeps the zero inside the string; without it the text would end at "cut". The
  // copy is refused and the former text stays.
  ui::copyToClipboard(main_, std::string("cut\0here", 8));
  EXPECT_EQ(clipboardText(), L"velon://bridge/pair?n=Caf\u00e9");
}

TEST_F(ToolkitTest, ASecretIsKeptOutOfClipboardHistoryAndCloudSync) {
  ui::copyToClipboard(main_, "velon://bridge/pair?c=secret", ui::Clipboard::Secret);
  EXPECT_EQ(clipboardText(), L"velon://bridge/pair?c=secret");
  // A format that is present with the value 0 differs from a missing one, which gives nullopt; the
  // marks count only when present.
  for (const wchar_t* mark : ui::kSecretClipboardFormats) EXPECT_EQ(clipboardDword(mark), DWORD{0}) << narrow(mark);
  // An ordinary text carries no marks, not even those of the secret before it.
  ui::copyToClipboard(main_, "plain");
  EXPECT_EQ(clipboardText(), L"plain");
  for (const wchar_t* mark : ui::kSecretClipboardFormats) EXPECT_FALSE(clipboardDword(mark)) << narrow(mark);
}

}  // namespace
}  // namespace velon::tray
