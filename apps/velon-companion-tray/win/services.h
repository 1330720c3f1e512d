#pragma once
// What the tray's windows need from the world outside them: the bridge, elevation, the current
// account, PowerShell and the QR encoder, plus the periods they run on. The program fills it
// with the real things; tests fill it with their own.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "logic/companion_link.h"
#include "logic/pairing_logic.h"

namespace velon::tray {

struct Services {
  std::shared_ptr<CompanionLink> link;
  // Starts file elevated with the parameter text and waits for it; an exit code other than 0
  // is an error.
  std::function<Status(const std::string& file, const std::string& parameters)> runAsAdministrator;
  // Whether file may be started elevated where it is: not when a standard user could change it
  // or its folder. The error says why, for the user to read.
  std::function<Status(const std::string& file)> checkElevationSource;
  // DOMAIN\user of the signed-in account.
  std::function<Result<std::string>()> currentAccount;
  // Writes a script to a new temporary file and returns its path.
  std::function<Result<std::string>(std::string_view script)> writeScript;
  // Runs a script file with PowerShell as the signed-in user; its standard output.
  std::function<std::string(const std::string& path)> runPowerShell;
  std::function<Result<ModuleGrid>(std::string_view text)> encodeQr;
  std::function<Time()> clock = [] { return now(); };
  // Started elevated for settings, the service and Auto Configure.
  std::string companionExecutable;

  std::chrono::milliseconds refreshPeriod{5000};
  unsigned pairingTickMs = 1000;
  unsigned spinnerMs = 120;
  std::chrono::milliseconds configureDeadline{90'000};
  std::chrono::milliseconds progressPoll{200};
};

}  // namespace velon::tray
