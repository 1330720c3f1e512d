#pragma once
// phones: lists the paired phones, from the running bridge or else from the state file.

#include <ostream>

#include "apps/velon-companion/command.h"
#include "base/error.h"
#include "control/client.h"

namespace velon::cli {

Status runPhones(const Context& ctx, const options& opts, std::ostream& out, control::ClientOptions client = {});

Status runPhonesCommand(const Invocation& in);

}  // namespace velon::cli
