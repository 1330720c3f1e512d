#pragma once
// The config command: shows the feature switches, or changes them and restarts the service.

#include <ostream>
#include <string>
#include <vector>

#include "apps/velon-companion/command.h"
#include "base/error.h"
#include "service/manager.h"

namespace velon::cli {

// config [set FEATURE on|off [FEATURE on|off ...]]
Status runConfig(const options& opts, const std::vector<std::string>& args, std::ostream& out,
                 const service::Manager& manager);

Status runConfigCommand(const Invocation& in);

}  // namespace velon::cli
