#pragma once
// What the phone keeps about the bridge it paired with, beside its key: the bridge's tunnel
// address text (how later commands reach it), its name and where pairing reached it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace velon::phone {

inline constexpr std::string_view kBridgeFileName = "bridge.json";

// No bridge record in the folder.
extern const Sentinel kNotPaired;  // "this phone is not paired; run velon-phone pair URI first"

struct PairedBridge {
  std::string bridgeName;
  // The address text carries the pre-shared key of every session with the bridge, so the
  // file is written for its owner only.
  std::string address;
  std::int64_t protocolVersion = 0;
  std::vector<std::string> hosts;  // the pairing URI's hosts
  std::int64_t port = 0;           // the pairing URI's port
  std::string pairedVia;           // host:port that answered the pairing request
  Time pairedAt;

  friend bool operator==(const PairedBridge&, const PairedBridge&) = default;
};

Json toJson(const PairedBridge& bridge);
Result<PairedBridge> bridgeFromJson(const Json& json);

// Atomic replacement, permission bits 600.
Status saveBridge(const std::string& dir, const PairedBridge& bridge);
// kNotPaired when there is no record; a record without an address text that parses is an error.
Result<PairedBridge> loadBridge(const std::string& dir);

}  // namespace velon::phone
