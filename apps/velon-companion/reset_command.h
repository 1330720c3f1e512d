#pragma once
// reset --force: forgets the bridge identity and every paired phone, unless the bridge runs.

#include <ostream>
#include <string>
#include <vector>

#include "apps/velon-companion/command.h"
#include "base/error.h"
#include "control/client.h"

namespace velon::cli {

Status runReset(const Context& ctx, const std::vector<std::string>& args, const options& opts, std::ostream& out,
                std::ostream& diagnostics, control::ClientOptions client = {});

Status runResetCommand(const Invocation& in);

}  // namespace velon::cli
