#pragma once
// The power command codes of the companion LAN protocol.

#include <cstdint>
#include <string>

namespace velon::companion {

// Any integer may arrive on the wire; these four are the known ones.
enum class Command : std::int64_t { Shutdown = 0, Restart = 1, Sleep = 2, Lock = 3 };

// "shutdown", "restart", "sleep", "lock", or "command N" for any other value.
std::string String(Command command);

}  // namespace velon::companion
