// velon-companion-tray: the notification-area program of Velon Companion.

#include <windows.h>

#include <atomic>
#include <string>

#include "base/file.h"
#include "base/os_handles.h"
#include "control_link.h"
#include "logic/elevated_commands.h"
#include "base/env.h"
#include "win/elevation_source.h"
#include "win/system_services.h"
#include "win/tray_shell.h"
#include "win/ui.h"

using namespace velon;
using namespace velon::tray;

namespace {

// The elevation callback loads this when it is called, not when the services are built, because
// the main window exists only after the shell has started. It is atomic since the health view
// makes that call from a detached task while the UI thread sets it.
std::atomic<HWND> gOwner{nullptr};

Services realServices() {
  Services s;
  s.link = makeControlLink();
  s.runAsAdministrator = [](const std::string& file, const std::string& parameters) {
    return tray::runAsAdministrator(gOwner.load(), file, parameters);
  };
  s.checkElevationSource = checkElevationSource;
  s.currentAccount = currentAccount;
  s.writeScript = writeTempScript;
  s.runPowerShell = runPowerShellFile;
  s.encodeQr = encodePairingCode;
  s.companionExecutable = companionExecutable(ownExecutable(), getEnv("ProgramFiles").value_or(""));
  return s;
}

// For whoever started the program with a place for it (a console, a test): the tray has no
// window to say it in.
void reportStartFailure(const Error& error) {
  std::string line = "velon-companion-tray: " + error.text() + "\n";
  HANDLE out = GetStdHandle(STD_ERROR_HANDLE);
  DWORD written = 0;
  if (out != nullptr && out != INVALID_HANDLE_VALUE) {
    WriteFile(out, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  }
  OutputDebugStringW(widen(line).c_str());
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // One tray per logon session: a second start ends here, silently.
  UniqueHandle mutex(CreateMutexW(nullptr, TRUE, L"Local\\VelonCompanionTray"));
  if (GetLastError() == ERROR_ALREADY_EXISTS) return 0;

  allowDarkMenus();
  ui::registerWindowClass();
  auto shell = TrayShell::create(realServices());
  // Running on without a window would leave a tray that nobody sees or can close, holding the
  // single-instance mutex against every later start: end instead.
  if (auto started = shell->start(); !started) {
    reportStartFailure(started.error());
    return 1;
  }
  gOwner = shell->mainWindow();
  if (!setupPromptShown()) shell->openHealth();
  int code = ui::runMessageLoop();
  shell->stop();
  return code;
}
