#include "apps/velon-companion/bridge_runtime.h"
#include "apps/velon-companion/command.h"
#include "apps/velon-companion/config_command.h"
#include "apps/velon-companion/diagnostics_command.h"
#include "apps/velon-companion/entry.h"
#include "apps/velon-companion/pair_command.h"
#include "apps/velon-companion/phones_command.h"
#include "apps/velon-companion/reset_command.h"
#include "apps/velon-companion/revoke_command.h"
#include "apps/velon-companion/run_command.h"
#include "apps/velon-companion/service_command.h"
#include "apps/velon-companion/service_run_command.h"
#include "apps/velon-companion/status_command.h"
#include "apps/velon-companion/update_command.h"
#include "apps/velon-companion/wake_on_lan_command.h"
#include "base/version.h"

namespace velon::cli {

namespace {

// Ignores any arguments and flushes, so the text has left the stream's buffer before success is
// returned.
Status runHelp(const Invocation& in) {
  in.out << kUsage;
  in.out.flush();
  return {};
}

Status runVersion(const Invocation& in) {
  in.out << kProgramVersion << "\n";
  in.out.flush();
  return {};
}

}  // namespace

std::vector<Command> commandTable() {
  return {
      {"help", runHelp},
      {"version", runVersion},
      {"run", runRunCommand},
      {"pair", runPairCommand},
      {"phones", runPhonesCommand},
      {"revoke", runRevokeCommand},
      {"status", runStatusCommand},
      {"config", runConfigCommand},
      {"diagnostics", runDiagnosticsCommand},
      {"service", runServiceCommand},
      {"reset", runResetCommand},
      {"update", runUpdateCommand},
      // Not in the usage text: the tray's Auto Configure starts it.
      {kConfigureWakeOnLan, runConfigureWakeOnLanCommand},
      serviceRunCommand(runBridge),
  };
}

}  // namespace velon::cli
