#pragma once
// What the service does between the service manager's dispatcher and the run function: the
// states it reports and how it answers control requests. Apart from the dispatcher so that it
// can be driven by hand.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velon::service {

// Runs until its context is cancelled or it fails.
using RunFunc = std::function<Status(const Context&)>;

// Values as the Windows service manager defines them.
enum class ServiceState : std::uint32_t { Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };
inline constexpr std::uint32_t kAcceptStop = 1;
inline constexpr std::uint32_t kAcceptShutdown = 4;
// Power events: a computer that wakes from sleep finds its connections dead.
inline constexpr std::uint32_t kAcceptPowerEvent = 0x40;
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
inline constexpr std::uint32_t kControlPowerEvent = 0x0D;
// The event types of a power event that matter here.
inline constexpr std::uint32_t kPowerSuspend = 0x4;          // PBT_APMSUSPEND
inline constexpr std::uint32_t kPowerResumeSuspend = 0x7;    // PBT_APMRESUMESUSPEND (a user is there)
inline constexpr std::uint32_t kPowerResumeAutomatic = 0x12;  // PBT_APMRESUMEAUTOMATIC (always sent)

struct ServiceStatus {
  ServiceState state = ServiceState::Stopped;
  std::uint32_t accepts = 0;
  bool operator==(const ServiceStatus&) const = default;
};

// A control request with the status the service last reported.
struct ChangeRequest {
  std::uint32_t control = 0;
  ServiceStatus current;
  std::uint32_t eventType = 0;  // of a power event
};

enum class PowerChange { Suspending, Resumed };

// Control requests from the dispatcher, waited for together with the end of the run function.
class ControlRequests {
 public:
  // From the dispatcher's thread; never blocks.
  void send(ChangeRequest request);

  // The next request, or the run function's result once it has ended.
  std::variant<ChangeRequest, Status> next();
  void finished(Status result);

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<ChangeRequest> requests_;
  std::optional<Status> result_;
};

struct ServiceExit {
  bool serviceSpecific = false;  // the code is the service's own, not a system error
  std::uint32_t code = 0;
  bool operator==(const ServiceExit&) const = default;
};

class Handler {
 public:
  // onPower, when given, hears of suspend and resume on the dispatcher's wait loop; it must
  // return quickly.
  explicit Handler(RunFunc run, std::function<void(PowerChange)> onPower = {})
      : run_(std::move(run)), onPower_(std::move(onPower)) {}

  // Runs the run function on its own thread with a context of its own, reports start pending
  // and running, turns stop and shutdown requests into stop pending and the cancellation of
  // that context, and returns once the run function has returned: exit code 1 (service
  // specific) when it failed, else 0. The dispatcher then reports the stopped state. Power
  // events are accepted while running and passed to onPower.
  ServiceExit Execute(const std::vector<std::string>& args, ControlRequests& requests,
                      const std::function<void(ServiceStatus)>& report) const;

 private:
  RunFunc run_;
  std::function<void(PowerChange)> onPower_;
};

}  // namespace velon::service
