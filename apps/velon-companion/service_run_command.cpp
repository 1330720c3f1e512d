/*
 * Builds the service-run command around a bridge function supplied by the caller. Running it opens
 * the store, then hands service::Run a callback that runs the bridge with that store. Failures of
 * either step are logged as well as returned.
 */
#include "apps/velon-companion/service_run_command.h"

#include "service/host.h"
#include "state/directories.h"

namespace velon::cli {

namespace {

Status runServiceRun(const Invocation& in, const BridgeRunner& runBridge) {
  auto store = state::Store::Open(in.opts.configDir, in.opts.name);
  if (!store) {
    in.logger.error("Velon Companion couldn't start", {{"error", store.error()}});
    return fail(store.error());
  }
  // The callback borrows store and in by reference, so it must not be called after service::Run
  // returns.
  return service::Run(in.ctx, [&](const Context& ctx) -> Status {
    Status ran = runBridge(ctx, *store, in.logger, in.opts);
    if (!ran) in.logger.error("Velon Companion stopped", {{"error", ran.error()}});
    return ran;
  });
}

}  // namespace

// Has the signature of BridgeRunner, so it can be passed to serviceRunCommand, where its error is
// logged and returned like that of a bridge that stopped.
Status noBridgeRuntime(const Context&, const std::shared_ptr<state::Store>&, const Logger&, const options&) {
  return fail("this build of velon-companion has no bridge runtime");
}

Command serviceRunCommand(BridgeRunner runBridge) {
  Command command;
  command.name = "service-run";
  command.run = [runBridge = std::move(runBridge)](const Invocation& in) { return runServiceRun(in, runBridge); };
  command.logOutput = LogOutput::ChosenByCommand;
  command.chooseLogOutput = [](const options& opts) -> Result<Logger::Sink> {
    // The log lives with the state it belongs to, as the store resolves an empty directory.
    std::string dir = opts.configDir.empty() ? VELON_TRY(state::DefaultDirectory()) : opts.configDir;
    return service::LogOutput(dir);
  };
  return command;
}

}  // namespace velon::cli
