/*
 * Carries out a power command through a PowerSystem, a set of replaceable functions: shut down and
 * restart start a program with execute, while sleep and lock call functions of their own. The
 * Windows versions of those two work through PowerCalls, step by step, and stop at the first
 * failure with an error that names the step.
 */
#include "companion/power.h"

#include "platform/process.h"

namespace velon::companion {

Status run(Command command, const PowerSystem& system) {
  switch (command) {
    case Command::Shutdown: {
      auto call = shutdownCall();
      return system.execute(call.program, call.args);
    }
    case Command::Restart: {
      auto call = restartCall();
      return system.execute(call.program, call.args);
    }
    case Command::Sleep:
      return system.sleep();
    case Command::Lock:
      return system.lock();
  }
  return fail("unknown " + String(command));
}

Status run(Command command) { return run(command, systemPower()); }

// An empty output means the program never started or printed nothing; when it exits with 0, its
// output is discarded.
Status execute(const std::string& program, const std::vector<std::string>& args) {
  auto ran = platform::runProcess(program, args);
  Error failure;
  std::string output;
  if (!ran) {
    failure = ran.error();
  } else if (ran->exitCode != 0) {
    failure = platform::exitStatusError(ran->exitCode);
    output = ran->output;
  } else {
    return {};
  }
  // The program's output goes after the failure, which stays the cause.
  return std::unexpected(Error::wrapWithTrailer(std::move(failure), program, output));
}

// Windows leaves this privilege disabled in a process token even when the account holds it, so it
// has to be switched on before sleep() can suspend the computer.
Status enableShutdownPrivilege(const platform::PowerCalls& calls) {
  auto token = calls.openProcessToken();
  if (!token) return wrap(token.error(), "open process token");
  auto privilege = calls.lookupPrivilege(kShutdownPrivilege);
  if (!privilege) return wrap(privilege.error(), "look up the shutdown privilege");
  if (auto enabled = calls.enablePrivilege(*token, *privilege); !enabled) {
    return wrap(enabled.error(), "enable the shutdown privilege");
  }
  return {};
}

Status sleep(const platform::PowerCalls& calls) {
  VELON_TRY(enableShutdownPrivilege(calls));
  // Returns once the computer has woken again.
  if (auto slept = calls.setSuspendState(false, true, false); !slept) {
    return wrap(slept.error(), "SetSuspendState");
  }
  return {};
}

Status lock(const platform::PowerCalls& calls) {
  std::uint32_t session = calls.activeConsoleSession();
  // Without a console session there is no user token to start the lock with.
  if (session == platform::kNoConsoleSession) return fail("nobody is signed in");
  auto token = calls.sessionUserToken(session);
  if (!token) return wrap(token.error(), "get the signed-in person's token");
  // The service has no desktop of its own: the lock must run inside the signed-in session.
  if (auto started = calls.startProcessAsUser(*token, kLockCommandLine, kInteractiveDesktop); !started) {
    return wrap(started.error(), "start the lock in the signed-in session");
  }
  return {};
}

}  // namespace velon::companion
