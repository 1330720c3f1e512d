#pragma once
// The address text a phone stores when it pairs with a bridge:
//   "vt1." + base64url-without-padding({"key":…,"psk":…,"ip":…,"regions":[…]})
// It carries everything a phone needs to reach the bridge: the bridge's public key, the
// pre-shared key of every session with it, its tunnel address and its relay regions (home
// region first, each a region record as the relay list writes it).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tunnelnet/derp/derpmap.h"
#include "tunnelnet/keys/keys.h"

namespace velon::tunnelnet {

inline constexpr std::string_view kAddressPrefix = "vt1.";

struct Address {
  NodePublicKey key;
  PresharedKey psk;
  std::uint32_t ip = 0;  // host order; always tunnelAddressFor(key) once parsed
  std::vector<derp::Region> regions;
};

std::string formatAddress(const Address& address);

// Rejects any other prefix, bad base64, bad JSON, bad key texts, an ip that is not the one
// derived from key, and regions that are not region records. An empty region list is allowed;
// the caller decides whether it can use it.
Result<Address> parseAddress(std::string_view text);

}  // namespace velon::tunnelnet
