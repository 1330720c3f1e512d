#include "apps/velon-companion/update_command.h"

#include "base/version.h"

namespace velon::cli {

Status runUpdate(const Context& ctx, std::ostream& out, const service::Manager& manager,
                 const updater::UpdateOptions& options) {
  updater::UpdateResult result = VELON_TRY(updater::Update(ctx, kProgramVersion, options));
  out << "Current: " << result.current << "\nLatest: " << result.latest << "\n" << result.message << "\n";
  out.flush();
  if (result.restartNeeded) return manager.Restart();
  return {};
}

Status runUpdateCommand(const Invocation& in) { return runUpdate(in.ctx, in.out, service::Manager::system(in.out)); }

}  // namespace velon::cli
