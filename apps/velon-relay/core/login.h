#pragma once
// The relay's side of the login: open the client's ClientInfo box and seal the ServerInfo
// answer. Both boxes are between the same two keys, so the X25519 shared secret (most of a
// login's cost) is computed once, with the fastest X25519 the program has at hand.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "tunnelnet/keys/keys.h"

namespace velon::relay {

// X25519(scalar, point) as RFC 7748 defines it, failing on an all-zero result.
using X25519Function = Result<tunnelnet::Key32> (*)(const tunnelnet::Key32& scalar, const tunnelnet::Key32& point);

struct RelayIdentity {
  tunnelnet::NodePrivateKey privateKey;
  tunnelnet::NodePublicKey publicKey;
  X25519Function x25519 = &tunnelnet::x25519;
};

struct AcceptedLogin {
  tunnelnet::NodePublicKey clientKey;
  std::string json;                      // what the client said about itself
  std::vector<std::uint8_t> serverInfo;  // the ServerInfo payload to answer with
};

// Fails when the box does not open with the claimed client key.
Result<AcceptedLogin> acceptLogin(std::span<const std::uint8_t> clientInfo, const RelayIdentity& relay,
                                  std::string_view serverInfoJson);

}  // namespace velon::relay
