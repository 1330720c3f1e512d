#pragma once
// The key derivation of the handshake: HKDF (RFC 5869) on HMAC-BLAKE2s-256 with the chaining
// key as salt and an empty info, giving one, two or three 32-byte outputs:
//   t0 = HMAC(key, input); t1 = HMAC(t0, 0x01); t(i) = HMAC(t0, t(i-1) || i)

#include <array>

#include "tunnelnet/crypto/blake2s.h"
#include "tunnelnet/keys/keys.h"

namespace velon::tunnelnet::crypto {

Result<Key32> kdf1(const Key32& key, Bytes input);
Result<std::array<Key32, 2>> kdf2(const Key32& key, Bytes input);
Result<std::array<Key32, 3>> kdf3(const Key32& key, Bytes input);

}  // namespace velon::tunnelnet::crypto
