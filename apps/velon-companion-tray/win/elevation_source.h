#pragma once
// Whether a program may be started with administrator rights from where it is: not when a
// standard user could change it, or the folder it is in, beforehand.

#include <windows.h>

#include <optional>
#include <string>

#include "base/error.h"

namespace velon::tray {

// An account other than the local system, the Administrators group and TrustedInstaller that
// the descriptor lets change the object (write or delete it, add to or delete in a folder,
// change its permissions or owner), or that owns it; as a SID text. nullopt when there is none.
std::optional<std::string> otherWriter(PSECURITY_DESCRIPTOR descriptor);

// Succeeds when neither file nor its folder can be changed by such an account; otherwise an
// error that names the account and the path and says what to do.
Status checkElevationSource(const std::string& file);

}  // namespace velon::tray
