/*
 * Opens the store before starting the bridge, so a failed open is returned and runBridge is not
 * called.
 */
#include "apps/velon-companion/run_command.h"

#include "apps/velon-companion/bridge_runtime.h"
#include "state/store.h"

namespace velon::cli {

Status runRunCommand(const Invocation& in) {
  std::shared_ptr<state::Store> store = VELON_TRY(state::Store::Open(in.opts.configDir, in.opts.name));
  return runBridge(in.ctx, store, in.logger, in.opts);
}

}  // namespace velon::cli
