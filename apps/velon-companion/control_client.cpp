/*
 * Resolves the state directory, loads its control token and builds a client from both. The phone
 * list asks that client first and reads the state file only when the bridge is reported as not
 * running.
 */
#include "apps/velon-companion/control_client.h"

#include "state/directories.h"
#include "state/settings.h"
#include "state/store.h"

namespace velon::cli {

Result<control::Client> controlClient(const options& opts, control::ClientOptions client) {
  std::string dir = opts.configDir.empty() ? VELON_TRY(state::DefaultDirectory()) : opts.configDir;
  std::string token = VELON_TRY(state::ReadControlToken(dir));
  return control::Client(std::move(token), control::trustFor(dir), client);
}

Result<std::vector<state::Client>> pairedPhones(const Context& ctx, const control::Client& client,
                                                const options& opts) {
  auto status = client.GetStatus(ctx);
  if (status) return std::move(status->clients);
  // Any other failure is returned, so the file's list never stands in for a bridge that may be
  // running.
  if (!is(status.error(), control::kNotRunning)) return fail(status.error());
  std::shared_ptr<state::Store> store = VELON_TRY(state::Store::Load(opts.configDir));
  return store->Snapshot().clients;
}

}  // namespace velon::cli
