#pragma once
// The bridge runtime: the long-running body of `run` and `service-run`. It starts the companion
// listener, and with Remote Bridge on the tunnel server, the relay keeper, the pairing manager
// and the pairing endpoint; it always serves the local control API, and it stops them all when
// its context ends.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "apps/velon-companion/options.h"
#include "apps/velon-companion/relay_keeper.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "companion/listener.h"
#include "control/api.h"
#include "control/server.h"
#include "executor/executor.h"
#include "pairing/manager.h"
#include "platform/port_holder.h"
#include "state/store.h"
#include "tunnel/server.h"

namespace velon::cli {

inline constexpr std::chrono::seconds kShutdownGrace{5};
// A pairing keeps the tunnel up this long beyond its end, and this long while it is prepared.
inline constexpr std::chrono::seconds kPairingHold{60};
inline constexpr std::chrono::seconds kAddressWait{25};

inline constexpr std::string_view kRemoteBridgeOffMessage =
    "Remote Bridge is off; turn it on with: sudo velon-companion config set remote-bridge on";

// What tests change; the defaults are the product's.
struct BridgeSettings {
  std::uint16_t pairingPort = pairing::kPort;
  std::uint16_t controlPort = control::kPort;
  std::chrono::milliseconds shutdownGrace = kShutdownGrace;
  std::chrono::milliseconds pairingHold = kPairingHold;
  std::chrono::milliseconds addressWait = kAddressWait;
  RelayTimings relay;
  // The companion listener's port, deadlines and power runner.
  companion::ServeOptions companion;
  // Endpoint settings of the tunnel server (relay dialer and timers).
  tunnel::ServerSettings tunnel;
  // The relay list; empty: the one built into the program.
  std::string relayListURL;
  tunnel::RelayProbe probe = tunnel::measureRelay;
  executor::ExecutorOptions executor;
  pairing::ManagerOptions pairing;
  control::HandlerOptions control;
  // Waits between tries to take a port that another account's program holds, and who holds
  // ports (empty: the system's table).
  platform::PortRetry portRetry;
  platform::ListenerLookup portHolders;
};

// Runs the bridge until ctx ends; an error only when it cannot start.
Status runBridge(const Context& ctx, const std::shared_ptr<state::Store>& store, const Logger& logger,
                 const options& opts);
Status runBridgeWith(const Context& ctx, const std::shared_ptr<state::Store>& store, const Logger& logger,
                     const options& opts, const BridgeSettings& settings);

}  // namespace velon::cli
