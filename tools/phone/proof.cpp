/*
 * Computes the pairing proof over the code and key texts as they stand: neither is Base64-decoded
 * first, and both are viewed without copying.
 */
#include "phone/proof.h"

#include <cstdint>
#include <span>

#include "base/base64url.h"
#include "base/sha256.h"

namespace velon::phone {

std::string pairingProof(std::string_view code, std::string_view publicKey) {
  auto bytes = [](std::string_view text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  Sha256Digest digest = hmacSha256(bytes(code), bytes(publicKey));
  return base64UrlEncode(digest);
}

}  // namespace velon::phone
