#include "companion/power.h"

namespace velon::companion {

// shutdown.exe: shut down (/s) or restart (/r), close applications without asking (/f), no
// delay (/t 0), reason "user-defined, major 0, minor 0" (/d u:0:0).
platform::ProgramCall shutdownCall() { return {"shutdown", {"/s", "/f", "/t", "0", "/d", "u:0:0"}}; }
platform::ProgramCall restartCall() { return {"shutdown", {"/r", "/f", "/t", "0", "/d", "u:0:0"}}; }

PowerSystem systemPower() {
  PowerSystem system;
  system.execute = execute;
  system.sleep = [] { return sleep(platform::systemPowerCalls()); };
  system.lock = [] { return lock(platform::systemPowerCalls()); };
  return system;
}

}  // namespace velon::companion
