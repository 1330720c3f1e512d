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

struct Started {
  UniqueHandle process;
  DWORD id = 0;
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

// The hidden main window of the process, once it has made it.
HWND mainWindowOf(DWORD processId) {
  struct Search {
    DWORD id;
    HWND found;
  } search{processId, nullptr};
  EnumWindows(
      [](HWND h, LPARAM p) -> BOOL {
        auto* s = reinterpret_cast<Search*>(p);
        DWORD owner = 0;
        GetWindowThreadProcessId(h, &owner);
        wchar_t cls[64] = {}, title[64] = {};
        GetClassNameW(h, cls, 64);
        GetWindowTextW(h, title, 64);
        if (owner == s->id && wcscmp(cls, L"VelonCompanionWindow") == 0 && wcscmp(title, L"Velon Companion") == 0) {
          s->found = h;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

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
  Started first = startTray();
  ASSERT_TRUE(first.process);
  HWND main = nullptr;
  ASSERT_TRUE(pumpUntil([&] { return (main = mainWindowOf(first.id)) != nullptr || ended(first.process, 0ms); }, 30s));
  ASSERT_NE(main, nullptr) << "the first tray ended with " << exitCode(first.process);

  Started second = startTray();
  ASSERT_TRUE(second.process);
  EXPECT_TRUE(ended(second.process, 30s));
  EXPECT_EQ(exitCode(second.process), 0u);
  EXPECT_EQ(mainWindowOf(second.id), nullptr);
  EXPECT_FALSE(ended(first.process, 0ms));

  // Closed from outside, the first ends as if Quit was chosen, and the tray can start again.
  PostMessageW(main, WM_CLOSE, 0, 0);
  ASSERT_TRUE(ended(first.process, 30s));
  EXPECT_EQ(exitCode(first.process), 0u);

  Started again = startTray();
  ASSERT_TRUE(again.process);
  HWND againMain = nullptr;
  ASSERT_TRUE(pumpUntil([&] { return (againMain = mainWindowOf(again.id)) != nullptr || ended(again.process, 0ms); }, 30s));
  EXPECT_NE(againMain, nullptr);
  PostMessageW(againMain, WM_CLOSE, 0, 0);
  EXPECT_TRUE(ended(again.process, 30s));
}

}  // namespace
}  // namespace velon::tray
