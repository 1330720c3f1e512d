// The interactive setup program and uninstaller under Wine, page by page: each page is
// photographed (beside the tray's screenshots) and left with its default button, as a user
// who accepts every default would.

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/os_handles.h"
#include "tray/ui_support.h"

namespace velon {
namespace {

using namespace std::chrono_literals;
using tray::testing::pumpUntil;
using tray::testing::screenshot;

// Generous: the pages wait for the service to be installed or removed, on a loaded machine.
constexpr auto kLimit = 180s;
// The default button of every page (Next, I Agree, Install, Uninstall, Finish).
constexpr int kNextButton = 1;

struct Page {
  std::string picture;
  // The page runs the installation: its button is enabled once the work is done.
  bool works = false;
  // No tray may be running yet when the page shows: what it opens would cover the page.
  bool noTrayYet = false;
};

bool trayRunning() { return FindWindowW(L"VelonCompanionWindow", L"Velon Companion") != nullptr; }

// The page shown inside the wizard window: the one child dialog.
HWND innerPage(HWND wizard) { return FindWindowExW(wizard, nullptr, L"#32770", nullptr); }

bool nextEnabled(HWND wizard) {
  HWND next = GetDlgItem(wizard, kNextButton);
  return next != nullptr && IsWindowEnabled(next) && IsWindowVisible(next);
}

// The visible top-level windows, as "class: caption" lines, for a failure message.
std::string visibleWindows() {
  std::string list;
  EnumWindows(
      [](HWND window, LPARAM out) -> BOOL {
        if (!IsWindowVisible(window)) return TRUE;
        wchar_t cls[128] = {}, text[256] = {};
        GetClassNameW(window, cls, 128);
        GetWindowTextW(window, text, 256);
        auto* s = reinterpret_cast<std::string*>(out);
        for (const wchar_t* c = cls; *c; ++c) s->push_back(static_cast<char>(*c));
        *s += ": ";
        for (const wchar_t* c = text; *c; ++c) s->push_back(static_cast<char>(*c));
        *s += "\n";
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&list));
  return list;
}

// The wizard window whose caption starts with the text (the uninstaller's has a space after it).
HWND findWizard(const std::wstring& caption) {
  struct Search {
    std::wstring caption;
    HWND found = nullptr;
  } search{caption};
  EnumWindows(
      [](HWND window, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        wchar_t cls[16] = {}, text[256] = {};
        GetClassNameW(window, cls, 16);
        GetWindowTextW(window, text, 256);
        if (std::wstring(cls) != L"#32770" || !std::wstring(text).starts_with(s->caption)) return TRUE;
        if (!IsWindowVisible(window) || innerPage(window) == nullptr) return TRUE;
        s->found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

HWND waitForWizard(const wchar_t* caption) {
  HWND wizard = nullptr;
  pumpUntil([&] { return (wizard = findWizard(caption)) != nullptr; }, kLimit);
  return wizard;
}

// Walks the pages: photographs each once it is shown (and done, for the work pages), then
// presses the default button. Returns how many pages were seen.
int walkPages(HWND wizard, const std::vector<Page>& pages) {
  HWND shown = nullptr;
  int seen = 0;
  for (const Page& page : pages) {
    bool ready = pumpUntil(
        [&] {
          if (!IsWindow(wizard)) return false;
          HWND inner = innerPage(wizard);
          return inner != nullptr && inner != shown && IsWindowVisible(inner) && nextEnabled(wizard);
        },
        kLimit);
    EXPECT_TRUE(ready) << "page " << page.picture << " did not come";
    if (!ready) return seen;
    shown = innerPage(wizard);
    ++seen;
    screenshot(wizard, page.picture);
    if (page.noTrayYet) EXPECT_FALSE(trayRunning()) << "the tray started before " << page.picture;
    // Posted: the wizard may take a while to leave the page, and this process keeps pumping.
    PostMessageW(wizard, WM_COMMAND, MAKEWPARAM(kNextButton, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(wizard, kNextButton)));
  }
  return seen;
}

UniqueHandle start(const std::wstring& commandLine) {
  std::wstring line = commandLine;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return {};
  CloseHandle(pi.hThread);
  return UniqueHandle(pi.hProcess);
}

bool registryKeyExists(const wchar_t* path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

constexpr wchar_t kUninstallKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velon Companion";

TEST(SetupPages, EveryPageOfTheSetupProgramAndTheUninstaller) {
  ASSERT_TRUE(tray::testing::haveDisplay()) << "no X display";
  // The tray that setup starts would open its health view at its first start; not here.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Velon Companion", 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  DWORD one = 1;
  RegSetValueExW(key, L"WolSetupPromptShown", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
  RegCloseKey(key);

  UniqueHandle setup = start(L"\"" VELON_SETUP_PROGRAM L"\"");
  ASSERT_TRUE(setup) << GetLastError();
  HWND wizard = waitForWizard(L"Velon Companion Setup");
  ASSERT_NE(wizard, nullptr) << visibleWindows();
  EXPECT_EQ(walkPages(wizard, {{"setup-1-welcome"}, {"setup-2-licence"}, {"setup-3-installed", true, true},
                               {"setup-4-finished", false, true}}),
            4);
  ASSERT_EQ(WaitForSingleObject(setup.get(), 180000), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeProcess(setup.get(), &code);
  EXPECT_EQ(code, 0u);
  EXPECT_TRUE(registryKeyExists(kUninstallKey));
  // Finish with its box ticked starts the tray, once the wizard has gone.
  EXPECT_TRUE(pumpUntil(trayRunning, kLimit)) << "no tray after Finish";

  // The uninstaller hands over to a copy of itself in the temporary folder and ends at once;
  // the copy's window is the one to walk.
  wchar_t programFiles[MAX_PATH] = {};
  GetEnvironmentVariableW(L"ProgramFiles", programFiles, MAX_PATH);
  UniqueHandle uninstall = start(L"\"" + std::wstring(programFiles) + L"\\Velon Companion\\uninstall.exe\"");
  ASSERT_TRUE(uninstall) << GetLastError();
  wizard = waitForWizard(L"Velon Companion Uninstall");
  if (wizard == nullptr) screenshot(GetDesktopWindow(), "uninstall-missing");
  ASSERT_NE(wizard, nullptr) << visibleWindows();
  EXPECT_EQ(walkPages(wizard, {{"uninstall-1-confirm"}, {"uninstall-2-data"}, {"uninstall-3-removed", true},
                               {"uninstall-4-finished"}}),
            4);
  EXPECT_TRUE(pumpUntil([&] { return !registryKeyExists(kUninstallKey); }, kLimit));
}

}  // namespace
}  // namespace velon
