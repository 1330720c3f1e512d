#include "apps/velon-companion/command.h"
#include "apps/velon-companion/config_command.h"
#include "apps/velon-companion/entry.h"
#include "apps/velon-companion/service_command.h"
#include "apps/velon-companion/service_run_command.h"
#include "apps/velon-companion/update_command.h"
#include "base/version.h"

namespace velon::cli {

namespace {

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
      {"config", runConfigCommand},
      {"service", runServiceCommand},
      {"update", runUpdateCommand},
      // The bridge runtime is wired here: serviceRunCommand(runBridge).
      serviceRunCommand(noBridgeRuntime),
  };
}

}  // namespace velon::cli
