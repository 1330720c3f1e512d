#pragma once
// Power actions on this computer: shut down, restart, sleep, lock the signed-in session.

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "companion/command.h"
#include "platform/power_calls.h"
#include "platform/system_ping.h"

namespace velon::companion {

// How this system carries the actions out; replaced in tests.
struct PowerSystem {
  std::function<Status(const std::string& program, const std::vector<std::string>& args)> execute;
  std::function<Status()> sleep;
  std::function<Status()> lock;
};

// The programs behind shut down and restart on this system.
platform::ProgramCall shutdownCall();
platform::ProgramCall restartCall();

// This system's actions (Windows: the shutdown program, SetSuspendState, the lock started in
// the console session; Linux: systemd's poweroff, reboot and suspend, logind's lock).
PowerSystem systemPower();

// Runs the command through system; an unknown code fails with "unknown command N".
Status run(Command command, const PowerSystem& system);
Status run(Command command);

// Runs program (found through PATH) without a window and waits for it; a failure to start or
// a non-zero exit fails with "PROGRAM: FAILURE: OUTPUT".
Status execute(const std::string& program, const std::vector<std::string>& args);

// The Windows steps, over the calls given (the real ones in systemPower on Windows).
Status enableShutdownPrivilege(const platform::PowerCalls& calls);
Status sleep(const platform::PowerCalls& calls);
Status lock(const platform::PowerCalls& calls);

inline constexpr const char* kLockCommandLine = "rundll32.exe user32.dll,LockWorkStation";
inline constexpr const char* kInteractiveDesktop = "winsta0\\default";
inline constexpr const char* kShutdownPrivilege = "SeShutdownPrivilege";

}  // namespace velon::companion
