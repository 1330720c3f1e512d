#include "companion/power.h"

namespace velon::companion {

// systemd acts at once on these verbs; there is no delay to give.
platform::ProgramCall shutdownCall() { return {"systemctl", {"poweroff"}}; }
platform::ProgramCall restartCall() { return {"systemctl", {"reboot"}}; }

PowerSystem systemPower() {
  PowerSystem system;
  system.execute = execute;
  system.sleep = [] { return execute("systemctl", {"suspend"}); };
  // logind asks every session's screen locker to lock.
  system.lock = [] { return execute("loginctl", {"lock-sessions"}); };
  return system;
}

}  // namespace velon::companion
