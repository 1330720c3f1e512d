#pragma once
// Keys in the text form wg(8) reads and writes: standard Base64 with padding.

#include <cstdint>
#include <span>
#include <string>

#include "base/base64url.h"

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

}  // namespace velon::testsupport
