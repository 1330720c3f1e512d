#pragma once
// The companion LAN protocol on port 20388 over byte buffers: the phone's scan request and our
// adapter answer (TCP), and power command datagrams (UDP).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "companion/command.h"

namespace velon::companion {

inline constexpr std::uint16_t kPort = 20388;
inline constexpr std::size_t kScanReadLimit = 1024;
inline constexpr std::size_t kDatagramLimit = 4096;

struct Adapter {
  std::string DeviceName;
  std::string MacAddress;  // upper-case pairs with ":", e.g. AA:BB:CC:00:11:22
  std::string IpAddress;
  std::string SubnetMask;
  friend bool operator==(const Adapter&, const Adapter&) = default;
};

struct PowerCommand {
  std::string macAddress;
  Command command = Command::Shutdown;
};

// The value of Request (0 when missing). Fails for anything but one JSON object (or null).
Result<std::int64_t> decodeScanRequest(std::string_view bytes);

// Compact JSON with the members in order, then a line feed.
std::string encodeAdapter(const Adapter& adapter);

Result<PowerCommand> decodePowerCommand(std::string_view bytes);
std::string encodePowerCommand(const PowerCommand& command);

// "-" to ":", then upper case.
std::string normalizeMAC(std::string_view text);

}  // namespace velon::companion
