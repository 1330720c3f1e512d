/*
 * Prints the state directory, then what the bridge answers over the control client, or that it is
 * not running.
 */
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
  // A failed request is an answer here, not an error: the command reports it and still succeeds.
  // Failing to resolve the directory or build the client ends the command before anything is
  // printed.
  if (!status) {
    out << "Running: no\n";
    return {};
  }
  out << "Name: " << printable(status->name) << "\n"
      << "Paired phones: " << status->clients.size() << "\n"
      << "Running: yes\n";
  return {};
}

Status runStatusCommand(const Invocation& in) { return runStatus(in.ctx, in.opts, in.out); }

}  // namespace velon::cli
