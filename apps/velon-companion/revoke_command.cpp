/*
 * Revokes one phone by resolving the argument against the paired list, then asking the running
 * bridge to drop its key, or removing that key through the store when no bridge runs.
 */
#include "apps/velon-companion/revoke_command.h"

#include "apps/velon-companion/control_client.h"
#include "apps/velon-companion/phone_text.h"
#include "base/quote.h"
#include "state/store.h"

namespace velon::cli {

Status runRevoke(const Context& ctx, const std::vector<std::string>& args, const options& opts, std::ostream& out,
                 control::ClientOptions clientOptions) {
  if (args.size() != 1) return fail("usage: velon-companion revoke NAME|KEY");
  const std::string& arg = args[0];
  control::Client client = VELON_TRY(controlClient(opts, clientOptions));
  std::vector<state::Client> phones = VELON_TRY(pairedPhones(ctx, client, opts));

  std::vector<const state::Client*> matches;
  for (const state::Client& phone : phones) {
    if (phoneMatches(phone, arg)) matches.push_back(&phone);
  }
  if (matches.empty()) return fail("no paired phone matches " + quote(arg));
  // Two phones that both match the name Kitchen leave two entries here, so nothing is removed
  // until the caller passes a key.
  if (matches.size() > 1) {
    return fail(quote(arg) + " matches " + std::to_string(matches.size()) +
                " phones; use the key shown by velon-companion phones");
  }
  const state::Client& phone = *matches.front();

  auto revoked = client.Revoke(ctx, phone.publicKey);
  // The state file is opened for kNotRunning alone. After another error a bridge may still be
  // running with this phone, so the error is returned and the file left as it is.
  if (!revoked && is(revoked.error(), control::kNotRunning)) {
    std::shared_ptr<state::Store> store = VELON_TRY(state::Store::Open(opts.configDir, ""));
    revoked = store->RemoveClient(phone.publicKey);
  }
  if (!revoked) return fail(revoked.error());
  out << "Revoked " << printable(phone.name) << ". It can no longer reach this bridge.\n";
  return {};
}

Status runRevokeCommand(const Invocation& in) { return runRevoke(in.ctx, in.args, in.opts, in.out); }

}  // namespace velon::cli
