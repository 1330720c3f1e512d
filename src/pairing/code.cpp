/*
 * Makes pairing codes, derives the proof that ties a public key to a code, and compares proofs in
 * time that does not depend on where they differ.
 */
#include "pairing/code.h"

#include <cstdint>
#include <span>

#include "base/base64url.h"
#include "base/random.h"
#include "base/sha256.h"

namespace velon::pairing {

namespace {

std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Result<std::string> randomCode() {
  std::vector<std::uint8_t> bytes = VELON_TRY(randomBytes(kCodeBytes));
  return base64UrlEncode(bytes);
}

std::string Proof(std::string_view code, std::string_view publicKey) {
  // The code is the key and the public key text the message; swapping them would change every
  // proof.
  Sha256Digest digest = hmacSha256(bytesOf(code), bytesOf(publicKey));
  return base64UrlEncode(digest);
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // volatile keeps the compiler from turning the loop into an early-exit comparison.
  volatile std::uint8_t difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // A bit once set stays set, so a later match cannot hide an earlier difference.
    difference = difference | static_cast<std::uint8_t>(a[i] ^ b[i]);
  }
  return difference == 0;
}

}  // namespace velon::pairing
