#pragma once
// The Windows calls under the local power actions, one function value per call, so that the
// order of the steps and each failure can be exercised without suspending or locking anything.
// Every failure is the system's own error (with its code); the callers add the context.

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "platform/os_handle.h"

namespace velon::platform {

inline constexpr std::uint32_t kNoConsoleSession = 0xFFFFFFFF;

struct PowerCalls {
  // OpenProcessToken of this process with TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY.
  std::function<Result<OsHandle>()> openProcessToken;
  // LookupPrivilegeValueW on the local system: the privilege's locally unique identifier.
  std::function<Result<std::uint64_t>(const std::string& privilege)> lookupPrivilege;
  // AdjustTokenPrivileges with one entry, SE_PRIVILEGE_ENABLED, no previous state.
  std::function<Status(const OsHandle& token, std::uint64_t privilege)> enablePrivilege;
  // SetSuspendState of powrprof.dll (loaded from the system directory on first use).
  std::function<Status(bool hibernate, bool force, bool disableWakeEvents)> setSuspendState;
  // WTSGetActiveConsoleSessionId; kNoConsoleSession when nobody is at the console.
  std::function<std::uint32_t()> activeConsoleSession;
  // WTSQueryUserToken of that session.
  std::function<Result<OsHandle>(std::uint32_t session)> sessionUserToken;
  // CreateProcessAsUserW of the command line with CREATE_NO_WINDOW on the given desktop; the
  // new process's handles are closed at once, nobody waits for it.
  std::function<Status(const OsHandle& token, const std::string& commandLine,
                       const std::string& desktop)>
      startProcessAsUser;
};

// The real calls. Where the system has none of them, each call fails saying so.
PowerCalls systemPowerCalls();

}  // namespace velon::platform
