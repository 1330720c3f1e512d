#pragma once
// The update command: stages the latest release beside the program and restarts the service.

#include <ostream>

#include "apps/velon-companion/command.h"
#include "base/context.h"
#include "base/error.h"
#include "service/manager.h"
#include "updater/updater.h"

namespace velon::cli {

Status runUpdate(const Context& ctx, std::ostream& out, const service::Manager& manager,
                 const updater::UpdateOptions& options = {});

Status runUpdateCommand(const Invocation& in);

}  // namespace velon::cli
