#pragma once
// `velon-relay service install|uninstall|check|limits`: the systemd unit, its user, the
// installed copy of the program, and systemctl.

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/process.h"
#include "service_access.h"

namespace velon::relay {

// Where `service install` keeps the program the unit starts.
inline constexpr const char* kInstalledProgramDir = "/usr/local/lib/velon-relay";

// Runs a system program (systemctl, useradd, getent) to its end.
using SystemRunner =
    std::function<Result<platform::ProcessResult>(const std::string& program, const std::vector<std::string>& args)>;
Result<platform::ProcessResult> runSystemProgram(const std::string& program, const std::vector<std::string>& args);

// What the service command does on the machine; tests replace the parts that need systemd, a
// service user, or /usr/local.
struct ServiceHost {
  SystemRunner run = runSystemProgram;
  // The running program, read to make the installed copy.
  std::string programFile = "/proc/self/exe";
  std::string programDir = kInstalledProgramDir;
  // Folders above this one are taken as root's (tests: their temporary folder).
  std::string trustedTop = "/";
  // Where the service user is stopped on its way to reading the file; nothing when it can read it.
  std::function<Result<std::optional<AccessDenial>>(const std::string& user, const std::string& file)> denial =
      [](const std::string& user, const std::string& file) -> Result<std::optional<AccessDenial>> {
    ServiceAccount account = VELON_TRY(lookUpAccount(user));
    return denialFor(account, file);
  };
  // The cores the relay's default --threads counts on this machine.
  unsigned cpuCount = 0;  // 0: the cores this process may run on, as the relay counts them
};

int serviceCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                   const ServiceHost& host = {});

}  // namespace velon::relay
