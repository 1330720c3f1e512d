#pragma once
// The program's real road to the bridge and its QR encoder; tests use their own.

#include <memory>
#include <string_view>

#include "logic/companion_link.h"
#include "logic/pairing_logic.h"

namespace velon::tray {

// The control API client with the token read afresh from the system state directory for
// every call: status within 10 seconds, pairing and unpairing within 30.
std::shared_ptr<CompanionLink> makeControlLink();

// The pairing URI as a QR code at error-correction level M.
Result<ModuleGrid> encodePairingCode(std::string_view text);

}  // namespace velon::tray
