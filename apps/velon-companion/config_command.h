#pragma once
// The config command: shows the feature switches, or changes them and restarts the service.

#include <ostream>
#include <string>
#include <vector>

#include "apps/velon-companion/command.h"
#include "base/error.h"
#include "service/manager.h"

namespace velon::cli {

// Said after a change while VELON_COMPANION_FEATURES is defined: the file changed, but what
// this environment runs with is the variable's list.
inline constexpr std::string_view kFeaturesOverrideNote =
    "VELON_COMPANION_FEATURES is set, so it overrides the saved features while it is set.";

// config [set FEATURE on|off [FEATURE on|off ...]]
Status runConfig(const options& opts, const std::vector<std::string>& args, std::ostream& out,
                 const service::Manager& manager);

Status runConfigCommand(const Invocation& in);

}  // namespace velon::cli
