#include "pairing/lan_addresses.h"

#include <variant>

namespace velon::pairing {

std::vector<std::string> lanAddressesOf(const std::vector<platform::NetInterface>& interfaces) {
  std::vector<std::string> found;
  for (const platform::NetInterface& interface : interfaces) {
    if (!interface.up || interface.loopback) continue;
    for (const platform::InterfaceAddress& entry : interface.addresses) {
      // An IPv4-mapped IPv6 entry is an IPv6 address of the interface, not one a phone dials.
      const auto* v4 = std::get_if<platform::Ipv4>(&entry.address);
      if (v4 == nullptr || !platform::isPrivate(*v4)) continue;
      found.push_back(platform::formatIpv4(*v4));
      if (found.size() == kMaxLANAddresses) return found;
    }
  }
  return found;
}

std::vector<std::string> LANAddresses() {
  auto interfaces = platform::listInterfaces();
  if (!interfaces) return {};
  return lanAddressesOf(*interfaces);
}

}  // namespace velon::pairing
