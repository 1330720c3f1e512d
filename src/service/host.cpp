#include "service/host.h"

#include <cstdio>
#include <cstdint>
#include <memory>
#include <mutex>

#include "service/names.h"
#include "service/rotating_log.h"
#include "state/paths.h"

namespace velon::service {

Logger::Sink standardOutput() {
  // Standard output may be a file on a full disk (a redirected console, a service manager's
  // log): a line that does not get out is dropped and counted, and the count told first once
  // lines get out again.
  struct Dropped {
    std::mutex mu;
    std::uint64_t count = 0;
  };
  auto dropped = std::make_shared<Dropped>();
  return [dropped](std::string_view line) {
    auto put = [](std::string_view text) {
      bool ok = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
      ok = std::fflush(stdout) == 0 && ok;
      if (!ok) std::clearerr(stdout);
      return ok;
    };
    std::lock_guard lock(dropped->mu);
    if (dropped->count > 0) {
      if (!put(lostLinesNotice(dropped->count))) {
        ++dropped->count;
        return;
      }
      dropped->count = 0;
    }
    if (!put(line)) ++dropped->count;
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
