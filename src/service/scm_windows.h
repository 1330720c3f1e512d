#pragma once
// Small owners and calls around the Windows service manager.

#include <windows.h>

#include <functional>
#include <string>

#include "base/error.h"
#include "platform/windows/service_handle.h"
#include "service/manager.h"

namespace velon::service {

using platform::UniqueScHandle;

// The local service manager with the given rights.
Result<UniqueScHandle> connectManager(DWORD access);
// kServiceName with the given rights; 1060 (ERROR_SERVICE_DOES_NOT_EXIST) when it is absent.
Result<UniqueScHandle> openService(SC_HANDLE manager, DWORD access);

// The two calls of a stop: send the stop control, and ask for the status. Each fills the status
// and answers false with the system's error left in GetLastError.
struct StopCalls {
  std::function<bool(SERVICE_STATUS&)> control;
  std::function<bool(SERVICE_STATUS&)> query;
};

// Sends the stop control and waits until the service has stopped, a query fails or the time
// is up. A service that is still starting (or already stopping) cannot take the control yet:
// it is sent again until it is taken, within the same time. Reports nothing: a service that
// is not running fails the first call and ends it.
void stopService(const StopCalls& calls, const StopTiming& timing);
void stopService(SC_HANDLE service, const StopTiming& timing);

// DeleteService only marks the service: it goes once it has stopped, its process has ended and
// every handle to it is closed, which the service manager sees a moment after the stop. Waits
// (within the stop's timeout) until it is gone, so that what follows an uninstall (an install,
// a restart after a configuration change) does not find it "marked for deletion".
void waitUntilDeleted(SC_HANDLE manager, const StopTiming& timing);

// One action: restart after five seconds; the failure count resets after a day.
struct RecoveryActions {
  DWORD resetPeriodSeconds = 86400;
  DWORD restartDelayMs = 5000;
};
Status setRecoveryActions(SC_HANDLE service, const RecoveryActions& actions);

}  // namespace velon::service
