#pragma once
// pair: shows a pairing code as a QR code and waits until a phone pairs with it.

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "apps/velon-companion/command.h"
#include "base/error.h"
#include "control/client.h"

namespace velon::cli {

inline constexpr std::string_view kNotRunningAdvice =
    "Velon Companion isn't running; install it with sudo velon-companion service install";

// Shown while the bridge brings its tunnel up for the pairing.
inline constexpr std::string_view kWaitingForRelayLine = "Connecting to a Velon relay...";
inline constexpr std::string_view kBridgeStoppedMessage =
    "Velon Companion stopped, so the pairing code no longer works; run velon-companion pair again";

struct PairSettings {
  control::ClientOptions client;
  // How often the bridge is asked whether a phone paired.
  std::chrono::milliseconds poll{1000};
};

// pair [--address ADDRESS]; ends successfully when a phone pairs or ctx is cancelled (Ctrl+C).
Status runPair(const Context& ctx, const std::vector<std::string>& args, const options& opts, std::ostream& out,
               std::ostream& diagnostics, const PairSettings& settings = {});

// The URI as the console draws it: level L, half blocks, a 2-module quiet zone.
Result<std::string> pairingCodeText(std::string_view uri);

Status runPairCommand(const Invocation& in);

}  // namespace velon::cli
