#include "apps/velon-companion/reset_command.h"

#include <iostream>

#include "apps/velon-companion/control_client.h"
#include "base/flags.h"
#include "state/store.h"

namespace velon::cli {

Status runReset(const Context& ctx, const std::vector<std::string>& args, const options& opts, std::ostream& out,
                std::ostream& diagnostics, control::ClientOptions clientOptions) {
  bool force = false;
  FlagSet flags("reset", diagnostics);
  flags.addBool("force", &force, "delete the bridge identity and paired phones without prompting");
  VELON_TRY(flags.parse(args));
  if (!force) return fail("reset deletes this bridge identity and every paired phone; rerun with reset --force");

  // A missing token or an unanswered request both mean that no bridge runs. A holder of the
  // port that the client would not send the token to may be a bridge all the same.
  if (auto client = controlClient(opts, clientOptions)) {
    auto status = client->GetStatus(ctx);
    if (status) return fail("stop the bridge before resetting it");
    if (control::isUntrustedHolder(status.error())) return fail(status.error());
  }
  std::shared_ptr<state::Store> store = VELON_TRY(state::Store::Open(opts.configDir, ""));
  VELON_TRY(store->Reset());
  out << "Bridge identity and paired phones deleted. Phones must pair again.\n";
  return {};
}

Status runResetCommand(const Invocation& in) { return runReset(in.ctx, in.args, in.opts, in.out, std::cerr); }

}  // namespace velon::cli
