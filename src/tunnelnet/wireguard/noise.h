#pragma once
// The handshake's cryptography (Noise IKpsk2 over Curve25519, ChaCha20-Poly1305 and BLAKE2s):
// building and checking the initiation and the response, and deriving the session keys. The
// macs at the end of each message are added and checked by the cookie code; these functions
// leave them zero. Ephemeral keys and timestamps are passed in, so that the results depend on
// the inputs only.

#include <cstdint>

#include "base/error.h"
#include "tunnelnet/crypto/blake2s.h"
#include "tunnelnet/crypto/tai64n.h"
#include "tunnelnet/keys/keys.h"
#include "tunnelnet/wireguard/messages.h"

namespace velon::tunnelnet::wireguard {

using crypto::Hash32;
using crypto::Tai64n;

struct Identity {
  NodePrivateKey privateKey;
  NodePublicKey publicKey;
};

// Transport keys of one session, seen from one side.
struct SessionKeys {
  Key32 send{};
  Key32 receive{};
  void wipe();
};

// What the initiator keeps between sending the initiation and receiving the response.
struct InitiatorState {
  NodePublicKey peer;
  Key32 ephemeralPrivate{};
  Key32 chainingKey{};
  Hash32 hash{};
  void wipe();
};

struct CreatedInitiation {
  Initiation message;
  InitiatorState state;
};

// A checked initiation: who sent it and the transcript the response continues.
struct ConsumedInitiation {
  std::uint32_t initiatorIndex = 0;
  NodePublicKey initiator;
  Tai64n timestamp{};
  Key32 initiatorEphemeral{};
  Key32 chainingKey{};
  Hash32 hash{};
  void wipe();
};

struct CreatedResponse {
  Response message;
  SessionKeys keys;
};

// A fresh clamped Curve25519 private key from the CSPRNG.
Result<Key32> newEphemeralPrivate();

Result<CreatedInitiation> createInitiation(const Identity& own, const NodePublicKey& peer, std::uint32_t senderIndex,
                                           const Key32& ephemeralPrivate, const Tai64n& timestamp);

// Fails when the initiation was not made for our static key (its static or timestamp field does
// not decrypt) or carries a low-order key.
Result<ConsumedInitiation> consumeInitiation(const Identity& own, const Initiation& message);

Result<CreatedResponse> createResponse(const ConsumedInitiation& initiation, const PresharedKey& psk,
                                       std::uint32_t senderIndex, const Key32& ephemeralPrivate);

// Fails unless the response answers this initiation with the same pre-shared key.
Result<SessionKeys> consumeResponse(const Identity& own, const InitiatorState& state, const PresharedKey& psk,
                                    const Response& message);

}  // namespace velon::tunnelnet::wireguard
