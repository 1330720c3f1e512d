#pragma once
// service-run: the command line the service manager (or systemd) starts. It logs to the
// service log under the service manager and to standard output otherwise, opens the store and
// runs the bridge under the service host until the service is stopped.

#include <functional>
#include <memory>

#include "apps/velon-companion/command.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "state/store.h"

namespace velon::cli {

// Runs the bridge until ctx ends (the run command calls the same function in a console).
using BridgeRunner =
    std::function<Status(const Context& ctx, const std::shared_ptr<state::Store>& store, const Logger& logger,
                         const options& opts)>;

// The command table's entry for service-run, running the bridge with runBridge.
Command serviceRunCommand(BridgeRunner runBridge);

// For a program built without the bridge runtime: says so instead of running.
Status noBridgeRuntime(const Context&, const std::shared_ptr<state::Store>&, const Logger&, const options&);

}  // namespace velon::cli
