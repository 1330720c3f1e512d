#include "service/host.h"

#include <cstdio>
#include <memory>

#include "service/names.h"
#include "service/rotating_log.h"
#include "state/paths.h"

namespace velon::service {

Logger::Sink standardOutput() {
  return [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  };
}

Result<Logger::Sink> LogOutput(const std::string& dir) {
  auto service = isService();
  if (!service) return fail(service.error());
  if (!*service) return standardOutput();
  std::shared_ptr<RotatingLog> log = VELON_TRY(RotatingLog::open(state::joinPath(dir, kLogFileName)));
  // A line that cannot be written is dropped: the logger has nowhere else to report it.
  return Logger::Sink([log](std::string_view line) { (void)log->Write(line); });
}

}  // namespace velon::service
