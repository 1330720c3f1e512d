#pragma once
// This computer's network interfaces with their flags, hardware addresses and address/mask
// pairs, in the system's own order, and its host name.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/ip_address.h"

namespace velon::platform {

struct InterfaceAddress {
  IpAddress address;
  IpAddress mask;  // same family as address
};

struct NetInterface {
  std::string name;
  int index = 0;
  bool up = false;
  bool broadcast = false;
  bool loopback = false;
  std::vector<std::uint8_t> hardwareAddress;  // empty when the interface has none
  std::vector<InterfaceAddress> addresses;
};

Result<std::vector<NetInterface>> listInterfaces();

// The computer's host name; empty when it cannot be read.
std::string hostName();

// Lower-case hexadecimal byte pairs separated by ":" ("" for no bytes).
std::string formatHardwareAddress(const std::vector<std::uint8_t>& bytes);

}  // namespace velon::platform
