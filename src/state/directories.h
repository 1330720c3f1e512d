#pragma once
// Where the state lives: the system state directory shared by the service and its users, the
// user's own directory, and the choice between them.

#include <optional>
#include <string>

#include "base/error.h"

namespace velon::state {

// Windows: %ProgramData% (or C:\ProgramData) joined with "Velon Companion".
// Linux: /var/lib/velon-companion. Never fails.
std::string SystemDirectory();

// Windows: %AppData% joined with "Velon Companion". Linux: $XDG_CONFIG_HOME/velon-companion,
// else ~/.config/velon-companion. Fails with "resolve config directory: ..." when neither root
// can be determined.
Result<std::string> UserDirectory();

// VELON_COMPANION_CONFIG_DIR when set and not empty; else the system state directory when it
// exists; else the user state directory.
Result<std::string> DefaultDirectory();

// True when dir, after lexical cleaning, is byte for byte the system state directory. Such a
// store is shared with the users of the computer: looser bits and, on Windows, access lists.
bool isSystemDirectory(std::string_view dir);

// Creates the state directory with its missing parents and gives it the store's permission
// bits, 750 for the system state directory and 700 for any other: "create state directory:
// ...", "secure state directory: ...". Every writer of the directory starts with it.
Status CreateStateDirectory(std::string_view dir);

// The computer's host name as the operating system reports it (Windows: the physical DNS host
// name); empty when it cannot be read.
std::string hostName();

// The name a new bridge gets: the host name, or the name of the platform when there is none.
std::string defaultBridgeName();

// Tests only: makes SystemDirectory() return dir (nullopt restores the real one), so that no
// test touches the machine's real system state directory.
void overrideSystemDirectory(std::optional<std::string> dir);

}  // namespace velon::state
