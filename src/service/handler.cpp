#include "service/handler.h"

#include <system_error>
#include <thread>

namespace velon::service {

void ControlRequests::send(ChangeRequest request) {
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
  }
  changed_.notify_all();
}

void ControlRequests::finished(Status result) {
  {
    std::lock_guard lock(mu_);
    result_ = std::move(result);
  }
  changed_.notify_all();
}

std::variant<ChangeRequest, Status> ControlRequests::next() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] { return result_.has_value() || !requests_.empty(); });
  // The end of the run function ends the wait even with requests still queued: nothing is
  // left for them to act on.
  if (result_) return *result_;
  ChangeRequest request = requests_.front();
  requests_.pop_front();
  return request;
}

ServiceExit Handler::Execute(const std::vector<std::string>&, ControlRequests& requests,
                             const std::function<void(ServiceStatus)>& report) const {
  // The service's own context: only the service manager ends this run.
  Context ctx = Context::background().withCancel();
  report({ServiceState::StartPending, 0});
  std::thread runner;
  try {
    runner = std::thread([&] { requests.finished(run_(ctx)); });
  } catch (const std::system_error& e) {
    requests.finished(fail(std::string("start the service thread: ") + e.what()));
  }
  report({ServiceState::Running, kAcceptStop | kAcceptShutdown | kAcceptPowerEvent});

  Status result;
  for (;;) {
    auto event = requests.next();
    if (auto* done = std::get_if<Status>(&event)) {
      result = *done;
      break;
    }
    const ChangeRequest& request = std::get<ChangeRequest>(event);
    switch (request.control) {
      case kControlStop:
      case kControlShutdown:
        // Stop pending at once; stopped only when the bridge has wound down.
        report({ServiceState::StopPending, 0});
        ctx.cancel();
        break;
      case kControlInterrogate:
        report(request.current);
        break;
      case kControlPowerEvent:
        if (!onPower_) break;
        if (request.eventType == kPowerResumeAutomatic || request.eventType == kPowerResumeSuspend) {
          onPower_(PowerChange::Resumed);
        } else if (request.eventType == kPowerSuspend) {
          onPower_(PowerChange::Suspending);
        }
        break;
      default:
        break;
    }
  }
  ctx.cancel();
  if (runner.joinable()) runner.join();
  if (!result) return {true, 1};
  return {false, 0};
}

}  // namespace velon::service
