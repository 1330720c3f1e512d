#pragma once
// `velon-relay service install|uninstall`: the systemd unit, its user, and systemctl.

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "base/error.h"

namespace velon::relay {

// Runs a system program (systemctl, useradd, getent); replaced in tests.
using SystemRunner = std::function<Status(const std::string& program, const std::vector<std::string>& args)>;
Status runSystemProgram(const std::string& program, const std::vector<std::string>& args);

int serviceCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                   const SystemRunner& run = runSystemProgram);

}  // namespace velon::relay
