#pragma once
// The local addresses offered to a phone for reaching the pairing endpoint.

#include <cstddef>
#include <string>
#include <vector>

#include "platform/interfaces.h"

namespace velon::pairing {

inline constexpr std::size_t kMaxLANAddresses = 3;

// Private IPv4 addresses (10/8, 172.16/12, 192.168/16) of interfaces that are up and not
// loopback, in the order found, at most kMaxLANAddresses. Empty when interfaces cannot be
// listed.
std::vector<std::string> LANAddresses();

// The same choice over a given interface list.
std::vector<std::string> lanAddressesOf(const std::vector<platform::NetInterface>& interfaces);

}  // namespace velon::pairing
