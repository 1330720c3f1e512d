#pragma once
// The HSalsa20 and HChaCha20 cores: a 32-byte key and a 16-byte input give a 32-byte subkey.
// They turn the 24-byte nonces of XSalsa20 and XChaCha20 into a subkey plus a short nonce;
// libgcrypt offers neither, so they are written here and checked against published vectors.

#include <array>
#include <cstdint>
#include <span>

#include "tunnelnet/keys/keys.h"

namespace velon::tunnelnet::crypto {

using CoreInput = std::span<const std::uint8_t, 16>;

Key32 hsalsa20(const Key32& key, CoreInput input);
Key32 hchacha20(const Key32& key, CoreInput input);

}  // namespace velon::tunnelnet::crypto
