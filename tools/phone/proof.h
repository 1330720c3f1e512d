#pragma once
// The proof a phone sends with its pairing request to show that it saw the code.

#include <string>
#include <string_view>

namespace velon::phone {

// HMAC-SHA256 keyed with the bytes of the code text over the public key text exactly as it is
// sent, in unpadded URL-safe Base64.
std::string pairingProof(std::string_view code, std::string_view publicKey);

}  // namespace velon::phone
