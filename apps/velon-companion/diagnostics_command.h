#pragma once
// diagnostics: a fixed list of checks, one line each.

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "apps/velon-companion/command.h"
#include "base/error.h"
#include "control/client.h"
#include "service/firewall.h"

namespace velon::cli {

struct DiagnosticsSettings {
  control::ClientOptions client;
  // The local addresses offered to phones; pairing::LANAddresses when empty.
  std::function<std::vector<std::string>()> lanAddresses;
#ifdef _WIN32
  // The firewall whose rules are checked; the system's when none.
  service::Firewall* firewall = nullptr;
#endif
};

Status runDiagnostics(const Context& ctx, const options& opts, std::ostream& out,
                      const DiagnosticsSettings& settings = {});

Status runDiagnosticsCommand(const Invocation& in);

}  // namespace velon::cli
