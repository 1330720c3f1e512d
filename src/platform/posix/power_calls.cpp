/*
 * Supplies the power calls for a system that has none of them: each fails with the same error,
 * except the console session query, which reports no session.
 */
#include "platform/power_calls.h"

namespace velon::platform {

namespace {

Error unavailable() { return Error("not available on this system"); }

}  // namespace

PowerCalls systemPowerCalls() {
  // Each member must be given a function, because calling an empty std::function throws
  // std::bad_function_call.
  PowerCalls calls;
  calls.openProcessToken = []() -> Result<OsHandle> { return fail(unavailable()); };
  calls.lookupPrivilege = [](const std::string&) -> Result<std::uint64_t> { return fail(unavailable()); };
  calls.enablePrivilege = [](const OsHandle&, std::uint64_t) -> Status { return fail(unavailable()); };
  calls.setSuspendState = [](bool, bool, bool) -> Status { return fail(unavailable()); };
  calls.activeConsoleSession = [] { return kNoConsoleSession; };
  calls.sessionUserToken = [](std::uint32_t) -> Result<OsHandle> { return fail(unavailable()); };
  calls.startProcessAsUser = [](const OsHandle&, const std::string&, const std::string&) -> Status {
    return fail(unavailable());
  };
  return calls;
}

}  // namespace velon::platform
