#pragma once
// The command line's way to the running bridge: the control client with the token of the
// configured state directory, and the paired phones with a fallback to the state file.

#include <vector>

#include "apps/velon-companion/options.h"
#include "base/context.h"
#include "base/error.h"
#include "control/client.h"
#include "state/records.h"

namespace velon::cli {

// Reads the control token of opts' directory (empty: the default one); 30 seconds a request.
// The token goes only to a bridge that the directory trusts (control::trustFor). The token's
// error is returned as it is.
Result<control::Client> controlClient(const options& opts, control::ClientOptions client = {});

// The phones the running bridge reports; when it is not running, those of the state file.
Result<std::vector<state::Client>> pairedPhones(const Context& ctx, const control::Client& client,
                                                const options& opts);

}  // namespace velon::cli
