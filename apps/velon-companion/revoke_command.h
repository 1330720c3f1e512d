#pragma once
// revoke NAME|KEY: removes one paired phone, through the running bridge (which cuts it off at
// once) or else from the state file.

#include <ostream>
#include <string>
#include <vector>

#include "apps/velon-companion/command.h"
#include "base/error.h"
#include "control/client.h"

namespace velon::cli {

Status runRevoke(const Context& ctx, const std::vector<std::string>& args, const options& opts, std::ostream& out,
                 control::ClientOptions client = {});

Status runRevokeCommand(const Invocation& in);

}  // namespace velon::cli
