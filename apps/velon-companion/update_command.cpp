/*
 * Runs the updater against this program's version, prints the outcome, and restarts the service if
 * the result asks for it.
 */
#include "apps/velon-companion/update_command.h"

#include "base/quote.h"
#include "base/version.h"

namespace velon::cli {

Status runUpdate(const Context& ctx, std::ostream& out, const service::Manager& manager,
                 const updater::UpdateOptions& options) {
  updater::UpdateResult result = VELON_TRY(updater::Update(ctx, kProgramVersion, options));
  // The latest version is the release server's text.
  out << "Current: " << result.current << "\nLatest: " << printable(result.latest) << "\n"
      << printable(result.message) << "\n";
  // The report is pushed out before the restart, whose status becomes the command's own.
  out.flush();
  if (result.restartNeeded) return manager.Restart();
  return {};
}

Status runUpdateCommand(const Invocation& in) { return runUpdate(in.ctx, in.out, service::Manager::system(in.out)); }

}  // namespace velon::cli
