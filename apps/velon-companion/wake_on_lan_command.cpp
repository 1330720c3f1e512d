/*
 * Checks the arguments and the caller's rights, runs the Wake on LAN configure script in
 * PowerShell and turns its exit code into a Status. The pipe name becomes part of the script, so
 * it is checked before the script is built. The rights check and the process start go through the
 * settings, which the command entry fills only on Windows.
 */
#include "apps/velon-companion/wake_on_lan_command.h"

#include <algorithm>
#include <iostream>

#include "base/quote.h"
#include "logic/elevated_commands.h"
#include "logic/health_scripts.h"

#ifdef _WIN32
#include <windows.h>

#include "base/file.h"
#include "platform/process.h"
#include "service/manager.h"
#endif

namespace velon::cli {

namespace {

constexpr std::string_view kUsage = "usage: velon-companion configure-wake-on-lan --progress-pipe NAME";

// The tray names its pipes with letters, digits and dashes; nothing else is taken.
bool pipeNameAllowed(std::string_view name) {
  // all_of is true for an empty range, hence the separate test for an empty name.
  return !name.empty() && name.size() <= 128 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

#ifdef _WIN32
std::string systemPowerShell() {
  wchar_t dir[MAX_PATH];
  UINT length = GetSystemDirectoryW(dir, MAX_PATH);
  // GetSystemDirectoryW returns 0 on failure and, when the buffer is too short, the size it needs;
  // either result selects the fixed path.
  std::wstring system = length > 0 && length < MAX_PATH ? std::wstring(dir, length) : L"C:\\Windows\\System32";
  return narrow(system + L"\\WindowsPowerShell\\v1.0\\powershell.exe");
}

Result<int> runAndWait(const std::string& program, const std::vector<std::string>& args) {
  platform::ProcessResult ran = VELON_TRY(platform::runProcess(program, args));
  return ran.exitCode;
}
#endif

}  // namespace

Status runConfigureWakeOnLan(const std::vector<std::string>& args, const WakeOnLanSettings& settings) {
  if (args.size() != 2 || args[0] != "--progress-pipe") return fail(std::string(kUsage));
  if (!pipeNameAllowed(args[1])) return fail("the progress pipe's name " + quote(args[1]) + " is not one the tray makes");
  // Must come before the rights check: off Windows both functions are empty, and calling an empty
  // std::function throws.
  if (!settings.run) return fail("configuring Wake on LAN is only available on Windows");
  bool elevated = VELON_TRY(settings.isAdministrator());
  if (!elevated) return fail("configuring Wake on LAN needs administrator rights; run it from an Administrator terminal");

  std::string script = tray::configureScript(args[1]);
  // Checked here, where it is started: CreateProcess takes at most this much.
  VELON_TRY(tray::elevatedScriptParameters(settings.powerShell, script));
  int code = VELON_TRY_WRAP(settings.run(settings.powerShell, tray::encodedScriptArguments(script)), "start PowerShell");
  // Windows exit codes are unsigned 32-bit values: an int of -1 is shown as 4294967295.
  if (code != 0) return fail("PowerShell exited with " + std::to_string(static_cast<unsigned>(code)));
  return {};
}

Status runConfigureWakeOnLanCommand(const Invocation& in) {
  WakeOnLanSettings settings;
#ifdef _WIN32
  settings.isAdministrator = [] { return service::systemPlatform(std::cout).isAdministrator(); };
  settings.run = runAndWait;
  settings.powerShell = systemPowerShell();
#endif
  return runConfigureWakeOnLan(in.args, settings);
}

}  // namespace velon::cli
