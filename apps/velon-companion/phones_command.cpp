/*
 * Gets the paired phones through the control client and prints one line for each, in the order
 * received. The client is built first, so an unreadable control token ends the command before the
 * fallback to the state file is tried.
 */
#include "apps/velon-companion/phones_command.h"

#include "apps/velon-companion/control_client.h"
#include "apps/velon-companion/phone_text.h"

namespace velon::cli {

Status runPhones(const Context& ctx, const options& opts, std::ostream& out, control::ClientOptions clientOptions) {
  control::Client client = VELON_TRY(controlClient(opts, clientOptions));
  std::vector<state::Client> phones = VELON_TRY(pairedPhones(ctx, client, opts));
  if (phones.empty()) {
    out << "No phones paired. Run velon-companion pair.\n";
    return {};
  }
  for (const state::Client& phone : phones) out << phoneLine(phone);
  return {};
}

Status runPhonesCommand(const Invocation& in) { return runPhones(in.ctx, in.opts, in.out); }

}  // namespace velon::cli
