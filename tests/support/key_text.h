#pragma once
// Keys in the text form wg(8) reads and writes (standard Base64 with padding), and new keys in
// this system's own text form.

#include <cstdint>
#include <span>
#include <string>

#include "base/base64url.h"
#include "tunnelnet/keys/keys.h"

namespace velon::testsupport {

inline std::string wireguardKeyText(std::span<const std::uint8_t> key) {
  std::string text = base64UrlEncode(key);
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (text.size() % 4 != 0) text.push_back('=');
  return text;
}

// A new node public key in its text form ("nodekey:" and 64 hexadecimal digits).
inline std::string newPublicKeyText() {
  return tunnelnet::generateNodePrivateKey().value().publicKey().text();
}

}  // namespace velon::testsupport
