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

void stopService(SC_HANDLE service, const StopTiming& timing) {
  SERVICE_STATUS status{};
  if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) return;
  auto deadline = std::chrono::steady_clock::now() + timing.timeout;
  while (status.dwCurrentState != SERVICE_STOPPED && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(timing.poll);
    if (!QueryServiceStatus(service, &status)) return;
  }
}

Status setRecoveryActions(SC_HANDLE service, const RecoveryActions& actions) {
  SC_ACTION restart{SC_ACTION_RESTART, actions.restartDelayMs};
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = actions.resetPeriodSeconds;
  failure.cActions = 1;
  failure.lpsaActions = &restart;
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
    return fail(Error::lastSystemError("set recovery actions"));
  }
  return {};
}

}  // namespace velon::service
