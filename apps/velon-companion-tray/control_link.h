#pragma once
// The program's real road to the bridge and its QR encoder; tests of the windows use their own.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "control/api.h"
#include "platform/tcp_listeners.h"
#include "logic/companion_link.h"
#include "logic/pairing_logic.h"

namespace velon::tray {

// A status that takes longer is as good as none: the tray shows the bridge as not running.
inline constexpr std::chrono::seconds kStatusDeadline{10};
// Pairing waits for the bridge's tunnel; unpairing rewrites its state file.
inline constexpr std::chrono::seconds kRequestDeadline{30};
// The HTTP client's own limit for any one request.
inline constexpr std::chrono::seconds kClientTimeout{30};

struct ControlLinkOptions {
  std::uint16_t port = control::kPort;
  std::chrono::milliseconds statusDeadline = kStatusDeadline;
  std::chrono::milliseconds requestDeadline = kRequestDeadline;
  std::chrono::milliseconds clientTimeout = kClientTimeout;
  // Who is at the far end of a connection to the API, and who holds its port; tests say it for
  // systems that do not (Wine names no process).
  platform::ListenerLookup listeners = platform::listeningSockets;
  platform::PeerLookup peers = platform::connectionPeer;
};

// The control API client with the token read afresh from the system state directory for
// every call, so that a reinstalled bridge (with a new token) is picked up without a restart.
// The token goes only to a bridge that directory trusts (control::trustFor).
std::shared_ptr<CompanionLink> makeControlLink(ControlLinkOptions options = {});

// The pairing URI as a QR code at error-correction level M.
Result<ModuleGrid> encodePairingCode(std::string_view text);

}  // namespace velon::tray
