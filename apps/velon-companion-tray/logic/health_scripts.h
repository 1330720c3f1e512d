#pragma once
// The PowerShell scripts the health view runs and the text of the settings only the user can
// change.

#include <string>
#include <string_view>

namespace velon::tray {

// Prints one "key=status|detail" line per check; runs as the signed-in user.
extern const std::string_view kCheckScript;

// The configure script, which runs elevated: it reports each step as a "step=status" line
// through the named pipe of that name (local, at most the tray reads it) and ends with
// "DONE=true". It writes no file: a file in the user's folders could be a link that sends an
// elevated write elsewhere.
std::string configureScript(std::string_view progressPipe);

// A PowerShell single-quoted literal of text: every kind of single quote doubled.
std::string powerShellLiteral(std::string_view text);

extern const std::string_view kManualSteps;

}  // namespace velon::tray
