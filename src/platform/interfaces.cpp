/*
 * Writes bytes as hexadecimal by looking up each half in a digit table: 0x0a, 0xff become "0a:ff".
 */
#include "platform/interfaces.h"

namespace velon::platform {

std::string formatHardwareAddress(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ':';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xf];
  }
  return out;
}

}  // namespace velon::platform
