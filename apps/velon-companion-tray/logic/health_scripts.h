#pragma once
// The PowerShell scripts the health view runs and the text of the settings only the user can
// change.

#include <string_view>

namespace velon::tray {

// Prints one "key=status|detail" line per check; runs as the signed-in user.
extern const std::string_view kCheckScript;

// Takes the progress file's path; appends "step=status" lines to it and ends with "DONE=true".
// Runs elevated.
extern const std::string_view kConfigureScript;

extern const std::string_view kManualSteps;

}  // namespace velon::tray
