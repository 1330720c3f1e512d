// The program itself, started as the user starts it.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/file.h"
#include "base/os_handles.h"
#include "ui_support.h"

namespace velon::tray {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// A started tray that a failed check leaves running is ended with the test, and waited for: it
// would keep the prefix busy, and the test program's output open, until CTest gives up on it.
struct Started {
  UniqueHandle process;
  DWORD id = 0;
  Started() = default;
  Started(UniqueHandle p, DWORD i) : process(std::move(p)), id(i) {}
  Started(Started&&) = default;
  Started& operator=(Started&&) = default;
  ~Started() {
    if (process && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT) {
      TerminateProcess(process.get(), 1);
      WaitForSingleObject(process.get(), 10000);
    }
  }
};

Started startTray() {
  std::wstring commandLine = L"\"" + widen(VELON_TRAY_PROGRAM) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
    ADD_FAILURE() << "start " << VELON_TRAY_PROGRAM << ": error " << GetLastError();
    return {};
  }
  CloseHandle(info.hThread);
  return {UniqueHandle(info.hProcess), info.dwProcessId};
}

// A top-level window of the program's class with this title in the process.
HWND windowOf(DWORD processId, const wchar_t* title) {
  struct Search {
    DWORD id;
    const wchar_t* title;
    HWND found;
  } search{processId, title, nullptr};
  EnumWindows(
      [](HWND h, LPARAM p) -> BOOL {
        auto* s = reinterpret_cast<Search*>(p);
        DWORD owner = 0;
        GetWindowThreadProcessId(h, &owner);
        wchar_t cls[64] = {}, text[128] = {};
        GetClassNameW(h, cls, 64);
        GetWindowTextW(h, text, 128);
        if (owner == s->id && wcscmp(cls, L"VelonCompanionWindow") == 0 && wcscmp(text, s->title) == 0) {
          s->found = h;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The hidden main window of the process, once it has made it.
HWND mainWindowOf(DWORD processId) { return windowOf(processId, L"Velon Companion"); }

constexpr wchar_t kHealthTitle[] = L"Wake on LAN \u2014 Velon Companion";

bool ended(const UniqueHandle& process, std::chrono::milliseconds limit) {
  return WaitForSingleObject(process.get(), static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
}

DWORD exitCode(const UniqueHandle& process) {
  DWORD code = STILL_ACTIVE;
  GetExitCodeProcess(process.get(), &code);
  return code;
}

TEST(Program, ASecondStartEndsAtOnceAndTheFirstRunsOn) {
  if (!haveDisplay()) GTEST_SKIP() << "the program needs an X display (scripts/test.sh starts Xvfb)";
  // As for a user who never ran the tray.
  RegDeleteKeyValueW(HKEY_CURRENT_USER, L"SOFTWARE\\Velon Companion", L"WolSetupPromptShown");
  Started first = startTray();
  ASSERT_TRUE(first.process);
  HWND main = nullptr;
  ASSERT_TRUE(pumpUntil([&] { return (main = mainWindowOf(first.id)) != nullptr || ended(first.process, 0ms); }, 30s))
      << "gave up after 30 s waiting for the main window of the first tray (process " << first.id << ")";
  ASSERT_NE(main, nullptr) << "the first tray ended with " << exitCode(first.process) << " before making its window";
  // The first start in an account opens the health view by itself. Wine has no PowerShell,
  // so its checks come back empty.
  HWND health = nullptr;
  ASSERT_TRUE(pumpUntil([&] { return (health = windowOf(first.id, kHealthTitle)) != nullptr; }, 30s))
      << "gave up after 30 s waiting for the first tray's health view";
  pumpFor(1s);
  screenshot(health, "program-first-start-health");

  Started second = startTray();
  ASSERT_TRUE(second.process);
  EXPECT_TRUE(ended(second.process, 30s)) << "gave up after 30 s waiting for the second start to end";
  EXPECT_EQ(exitCode(second.process), 0u);
  EXPECT_EQ(mainWindowOf(second.id), nullptr);
  EXPECT_FALSE(ended(first.process, 0ms));

  // Closed from outside, the first ends as if Quit was chosen, and the tray can start again.
  PostMessageW(main, WM_CLOSE, 0, 0);
  ASSERT_TRUE(ended(first.process, 30s)) << "gave up after 30 s waiting for the first tray to end on WM_CLOSE";
  EXPECT_EQ(exitCode(first.process), 0u);

  Started again = startTray();
  ASSERT_TRUE(again.process);
  HWND againMain = nullptr;
  ASSERT_TRUE(
      pumpUntil([&] { return (againMain = mainWindowOf(again.id)) != nullptr || ended(again.process, 0ms); }, 30s))
      << "gave up after 30 s waiting for the main window of the tray started again (process " << again.id << ")";
  ASSERT_NE(againMain, nullptr) << "the tray started again ended with " << exitCode(again.process);
  // Only the first start opened the health view.
  pumpFor(500ms);
  EXPECT_EQ(windowOf(again.id, kHealthTitle), nullptr);
  PostMessageW(againMain, WM_CLOSE, 0, 0);
  EXPECT_TRUE(ended(again.process, 30s)) << "gave up after 30 s waiting for the tray started again to end on WM_CLOSE";
}

}  // namespace
}  // namespace velon::tray
