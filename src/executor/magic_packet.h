#pragma once
// Wake-on-LAN magic packets and the hardware-address texts they are built from.

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velon::executor {

inline constexpr std::size_t kMagicPacketSize = 102;

// Groups of two hexadecimal digits separated by ":" or "-" (one separator throughout), or
// groups of four separated by "."; 6, 8 or 20 bytes.
Result<std::vector<std::uint8_t>> parseHardwareAddress(std::string_view text);

// 6 bytes of 0xFF, then the 6-byte address 16 times. Fails with "invalid MAC address: ..." for
// a text that does not parse and "MAC address must contain 6 bytes" for other lengths.
Result<std::vector<std::uint8_t>> MagicPacket(std::string_view mac);

}  // namespace velon::executor
