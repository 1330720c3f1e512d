#pragma once
// Helpers for tests that drive real windows: a message pump with a limit, screenshots as PNG,
// answers to message boxes, and fakes for the bridge and the outside world.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "win/services.h"

namespace velon::tray::testing {

// True when windows can be made (an X display under Wine).
bool haveDisplay();

// For ASSERT_TRUE(succeeded(...)): says what failed.
::testing::AssertionResult succeeded(const Status& status);

// Dispatches messages (as the program's loop does) until done() holds; false after the limit.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));
// Dispatches what is queued now and what arrives within the period.
void pumpFor(std::chrono::milliseconds period);

// Saves a picture of the window (client and frame) as screenshots/NAME.png; returns the path.
std::string screenshot(HWND window, const std::string& name);

// The client area as the window paints it itself (WM_PRINTCLIENT), saved as
// screenshots/NAME.png whatever lies on top of it on screen; returns the path.
std::string clientPicture(HWND window, const std::string& name);

// What zbar (the Linux program, which Wine starts) reads from the QR codes in a picture, one
// symbol per line; empty when it finds none or cannot be started within 20 seconds.
std::string zbarRead(const std::string& picturePath);

// The entries of one level of a Win32 menu as text: "----" for a separator, with " (dimmed)",
// " (ticked)" and " >" (a submenu) after the text as they apply.
std::vector<std::string> menuTexts(HMENU menu);

// How many pixels of the window as shown on screen differ from the colour (a control that was
// painted over shows none).
int screenPixelsOtherThan(HWND window, COLORREF color);

// The colour of one pixel of the window's client area as it is painted now.
COLORREF clientPixel(HWND window, int x, int y);

// The DWORD the clipboard holds in the format registered under name; nullopt when it holds
// nothing in that format.
std::optional<DWORD> clipboardDword(const wchar_t* formatName);

// While the returned guard lives, every message box that opens is captured as a screenshot
// (when a name is given) and answered with the button `answer`.
class DialogAnswerer {
 public:
  DialogAnswerer(int answer, std::string screenshotName = {});
  ~DialogAnswerer();
  int answered() const { return answered_; }
  std::string lastText() const { return lastText_; }

 private:
  static void CALLBACK onTimer(HWND, UINT, UINT_PTR, DWORD);
  int answer_;
  std::string name_;
  UINT_PTR timer_ = 0;
  int answered_ = 0;
  std::string lastText_;
  HWND answering_ = nullptr;
};

// Captures the open popup menu (when a name is given) and closes it, from inside its loop.
class MenuCloser {
 public:
  explicit MenuCloser(std::string screenshotName);
  ~MenuCloser();
  bool seen() const { return seen_; }

 private:
  static void CALLBACK onTimer(HWND, UINT, UINT_PTR, DWORD);
  std::string name_;
  UINT_PTR timer_ = 0;
  bool seen_ = false;
};

// A clock that tests move by hand; read from any thread.
class TestClock {
 public:
  explicit TestClock(Time start) : now_(start) {}
  Time now() {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mutex_);
    now_ += d;
  }

 private:
  std::mutex mutex_;
  Time now_;
};

class FakeLink : public CompanionLink {
 public:
  Fetched fetchStatus() override;
  Result<PairingSession> beginPairing() override;
  Status unpair(const std::string& publicKey) override;

  void set(Fetched fetched);
  void setSession(Result<PairingSession> session);
  void addPhone(Phone phone);
  // While held, beginPairing waits (to look at the page shown meanwhile).
  void holdPairing(bool hold);
  std::vector<std::string> unpaired();
  int fetches();

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  Fetched fetched_{CompanionState::NotRunning, std::nullopt};
  Result<PairingSession> session_ = fail("no session");
  bool hold_ = false;
  std::vector<std::string> unpaired_;
  int fetches_ = 0;
};

// A stand-in QR encoder: a fixed 25-module pattern with finder squares, enough to see the
// layout and the colours on screen.
Result<ModuleGrid> patternCode(std::string_view text);

// A ready bridge status with the given phones.
BridgeStatus readyStatus(std::vector<Phone> phones, bool remoteBridge = true);

// Services wired to the fakes, with short periods.
Services fakeServices(std::shared_ptr<FakeLink> link);

std::string windowText(HWND window);

}  // namespace velon::tray::testing
