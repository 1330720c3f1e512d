/*
 * Opens the service manager and the service as owned handles, and stops, watches and configures
 * the service through them. Failed opens return the system's error, which callers can test by
 * code. The two waits poll against a steady clock, so changes to the wall clock don't stretch
 * them, and they report no outcome.
 */
#include "service/scm_windows.h"

#include <thread>

#include "base/file.h"
#include "service/names.h"

namespace velon::service {

Result<UniqueScHandle> connectManager(DWORD access) {
  UniqueScHandle manager(OpenSCManagerW(nullptr, nullptr, access));
  if (!manager) return fail(Error::lastSystemError());
  return manager;
}

Result<UniqueScHandle> openService(SC_HANDLE manager, DWORD access) {
  std::wstring name = widen(kServiceName);
  UniqueScHandle service(OpenServiceW(manager, name.c_str(), access));
  if (!service) return fail(Error::lastSystemError());
  return service;
}

void stopService(const StopCalls& calls, const StopTiming& timing) {
  auto deadline = std::chrono::steady_clock::now() + timing.timeout;
  SERVICE_STATUS status{};
  // Refused while the service is starting: once it runs, it takes the control. Without this
  // an uninstall right after a start would leave it running, only marked for deletion.
  while (!calls.control(status)) {
    // The error is read first, before another system call can overwrite it.
    if (GetLastError() != ERROR_SERVICE_CANNOT_ACCEPT_CTRL || std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(timing.poll);
    if (!calls.query(status) || status.dwCurrentState == SERVICE_STOPPED) return;
  }
  // The deadline is shared with the loop above: with a 10 s timeout, 4 s of refused controls leave
  // 6 s here.
  while (status.dwCurrentState != SERVICE_STOPPED && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(timing.poll);
    if (!calls.query(status)) return;
  }
}

void stopService(SC_HANDLE service, const StopTiming& timing) {
  stopService(StopCalls{[service](SERVICE_STATUS& s) { return ControlService(service, SERVICE_CONTROL_STOP, &s) != 0; },
                        [service](SERVICE_STATUS& s) { return QueryServiceStatus(service, &s) != 0; }},
              timing);
}

void waitUntilDeleted(SC_HANDLE manager, const StopTiming& timing) {
  auto deadline = std::chrono::steady_clock::now() + timing.timeout;
  // Each probe's handle is a temporary that closes before the sleep, so the wait itself does not
  // keep the service alive. Any failure to open ends it, not just absence.
  while (openService(manager, SERVICE_QUERY_STATUS) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(timing.poll);
  }
}

Status setRecoveryActions(SC_HANDLE service, const RecoveryActions& actions) {
  SC_ACTION restart{SC_ACTION_RESTART, actions.restartDelayMs};
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = actions.resetPeriodSeconds;
  // Windows repeats the last action for further failures, so one entry covers every crash.
  failure.cActions = 1;
  failure.lpsaActions = &restart;
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
    return fail(Error::lastSystemError("set recovery actions"));
  }
  return {};
}

}  // namespace velon::service
