#pragma once
// status: the state directory and whether the bridge runs.

#include <ostream>

#include "apps/velon-companion/command.h"
#include "base/error.h"
#include "control/client.h"

namespace velon::cli {

Status runStatus(const Context& ctx, const options& opts, std::ostream& out, control::ClientOptions client = {});

Status runStatusCommand(const Invocation& in);

}  // namespace velon::cli
