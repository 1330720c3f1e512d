#pragma once
// The real outside world of the tray: elevation, the signed-in account, script files and
// PowerShell.

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velon::tray {

// ShellExecuteExW with the "runas" verb, hidden, then waits for the program and reads its exit
// code. Never on the UI thread: it waits as long as the program runs.
Status runAsAdministrator(HWND owner, const std::string& file, const std::string& parameters);

// The signed-in account as DOMAIN\user.
Result<std::string> currentAccount();

// A new file "velon-NNN.ps1" in the user's temporary folder holding the script.
Result<std::string> writeTempScript(std::string_view script);

// powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -File path, hidden; what
// it printed on standard output (empty when it could not start).
std::string runPowerShellFile(const std::string& path);

// The tray's own executable; nullopt when the system cannot tell.
std::optional<std::string> ownExecutable();

}  // namespace velon::tray
