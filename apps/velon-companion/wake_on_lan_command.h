#pragma once
// configure-wake-on-lan: the tray's Auto Configure, run elevated. The tray starts this program
// with a short command line (the shell refuses long ones); the configure script travels inside
// it, so no file a user could change stands between the elevation prompt and the run.

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "apps/velon-companion/command.h"
#include "base/error.h"

namespace velon::cli {

inline constexpr std::string_view kConfigureWakeOnLan = "configure-wake-on-lan";

struct WakeOnLanSettings {
  // Whether this process may change the computer's settings.
  std::function<Result<bool>()> isAdministrator;
  // Runs the program with the arguments and waits for it; its exit code.
  std::function<Result<int>(const std::string& program, const std::vector<std::string>& args)> run;
  std::string powerShell;  // by its full path in the system folder
};

// "configure-wake-on-lan --progress-pipe NAME": runs the configure script, which reports its
// steps through the tray's pipe of that name.
Status runConfigureWakeOnLan(const std::vector<std::string>& args, const WakeOnLanSettings& settings);

Status runConfigureWakeOnLanCommand(const Invocation& in);

}  // namespace velon::cli
