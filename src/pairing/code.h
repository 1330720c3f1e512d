#pragma once
// Pairing codes and the proof a phone sends to show that it saw the code.

#include <string>
#include <string_view>

#include "base/error.h"

namespace velon::pairing {

// Random bytes in a code: 16, which is 22 characters of unpadded URL-safe Base64.
inline constexpr std::size_t kCodeBytes = 16;

// A fresh code from the system's secure random source.
Result<std::string> randomCode();

// HMAC-SHA256 keyed with the code text over the public key text exactly as the phone sent it,
// as unpadded URL-safe Base64 (43 characters).
std::string Proof(std::string_view code, std::string_view publicKey);

// Equal length, then every byte compared without stopping early, so that the time taken does
// not tell how much of a secret matched.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace velon::pairing
