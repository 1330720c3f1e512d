#pragma once
// The service command: installs, removes and reports the service.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "apps/velon-companion/command.h"
#include "base/error.h"
#include "service/manager.h"

namespace velon::cli {

// service install [--user NAME] | uninstall [--purge] | status, on the system state directory
// unless --config-dir names another.
Status runService(const options& opts, const std::vector<std::string>& args, std::ostream& out,
                  const service::Manager& manager);

// Moves a bridge that an earlier per-user installation kept in the installing user's directory
// into the service's directory dir, so that its phones stay paired: its state and, when the
// service has none, its feature settings. The user's directory when it moved one, nullopt when
// there was nothing to move. The install says so once the service runs (movedMessage).
Result<std::optional<std::string>> adoptUserState(const std::string& dir);
std::string movedMessage(const std::string& userDir);

// The user state directory of the user running the command.
Result<std::string> installingUserDirectory();

Status runServiceCommand(const Invocation& in);

}  // namespace velon::cli
