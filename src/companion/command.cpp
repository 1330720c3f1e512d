/*
 * Names a command for log lines and errors; codes without a name keep their number, so 7 gives
 * "command 7".
 */
#include "companion/command.h"

namespace velon::companion {

std::string String(Command command) {
  switch (command) {
    case Command::Shutdown: return "shutdown";
    case Command::Restart: return "restart";
    case Command::Sleep: return "sleep";
    case Command::Lock: return "lock";
  }
  return "command " + std::to_string(static_cast<std::int64_t>(command));
}

}  // namespace velon::companion
