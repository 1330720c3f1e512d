#include "apps/velon-companion/status_command.h"

#include "apps/velon-companion/control_client.h"
#include "base/quote.h"
#include "state/settings.h"

namespace velon::cli {

Status runStatus(const Context& ctx, const options& opts, std::ostream& out, control::ClientOptions clientOptions) {
  std::string dir = opts.configDir.empty() ? VELON_TRY(state::DefaultDirectory()) : opts.configDir;
  control::Client client = VELON_TRY(controlClient(opts, clientOptions));
  out << "State: " << dir << "\n";
  auto status = client.GetStatus(ctx);
  if (!status) {
    // Only nothing answering means not running: a bridge that refuses this request (a stale
    // token, a port holder not trusted) is said as the refusal it is.
    if (!is(status.error(), control::kNotRunning)) return fail(status.error());
    out << "Running: no\n";
    return {};
  }
  out << "Name: " << printable(status->name) << "\n"
      << "Paired phones: " << status->clients.size() << "\n"
      << "Running: yes\n";
  // Only with Remote Bridge on; the region and the reason come from relays.
  if (status->relay) out << "Relay: " << printable(control::relayText(*status->relay)) << "\n";
  return {};
}

Status runStatusCommand(const Invocation& in) { return runStatus(in.ctx, in.opts, in.out); }

}  // namespace velon::cli
