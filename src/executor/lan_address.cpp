/*
 * Decides which addresses count as local and works out the IPv4 endpoints a wake packet goes to.
 * localNetworks reduces interface lists to address and mask pairs; wakeAddresses matches a device
 * against those pairs through deviceNetwork and turns the chosen ones into broadcast addresses. No
 * state is kept, and input that does not qualify comes back as an empty optional, a failed Result
 * or a skipped entry.
 */
#include "executor/lan_address.h"

#include <algorithm>

namespace velon::executor {

using platform::kLimitedBroadcast;

std::optional<Ipv4> qualifiesAsLocal(const platform::IpAddress& candidate) {
  auto v4 = platform::toIpv4(candidate);
  if (!v4) return std::nullopt;
  if (platform::isPrivate(*v4) || platform::isLinkLocal(*v4) || *v4 == kLimitedBroadcast) return v4;
  return std::nullopt;
}

Result<Ipv4> validateLANAddress(std::string_view text) {
  auto parsed = platform::parseIpAddress(text);
  std::optional<Ipv4> v4 = parsed ? platform::toIpv4(*parsed) : std::nullopt;
  if (!v4) return fail("target must be an IPv4 address");
  if (!platform::isPrivate(*v4) && !platform::isLinkLocal(*v4)) {
    return fail("target must be a private network address");
  }
  return *v4;
}

namespace {

// A 16-byte mask of an IPv4 address counts by its last four bytes.
std::optional<Ipv4> ipv4Mask(const platform::IpAddress& mask) {
  if (const Ipv4* m = std::get_if<Ipv4>(&mask)) return *m;
  const platform::Ipv6& m6 = std::get<platform::Ipv6>(mask);
  // Bytes 12 to 15 are also where a mapped address keeps its IPv4 part, so an address and its mask
  // are cut at the same place.
  return Ipv4{m6[12], m6[13], m6[14], m6[15]};
}

}  // namespace

std::vector<Ipv4Network> localNetworks(const std::vector<platform::NetInterface>& interfaces) {
  std::vector<Ipv4Network> out;
  for (const platform::NetInterface& ni : interfaces) {
    if (!ni.up || !ni.broadcast || ni.loopback) continue;
    for (const platform::InterfaceAddress& a : ni.addresses) {
      auto v4 = platform::toIpv4(a.address);
      auto mask = ipv4Mask(a.mask);
      if (!v4 || !mask || !platform::isPrivate(*v4)) continue;
      out.push_back(Ipv4Network{*v4, *mask});
    }
  }
  return out;
}

Ipv4Network deviceNetwork(const Ipv4& device, const std::vector<Ipv4Network>& local) {
  for (const Ipv4Network& network : local) {
    if (network.contains(device)) return Ipv4Network{device, network.mask};
  }
  return Ipv4Network{device, Ipv4{255, 255, 255, 0}};
}

Ipv4 directedBroadcast(const Ipv4Network& network) {
  Ipv4 out;
  for (std::size_t i = 0; i < 4; ++i) {
    // Network bits are kept and host bits become one: an octet 20 under mask octet 255 stays 20,
    // under 240 it becomes 20 | 15 = 31, under 0 it becomes 255. The inner cast drops the high
    // bits that ~ sets after promotion to int.
    out[i] = static_cast<std::uint8_t>(network.address[i] | static_cast<std::uint8_t>(~network.mask[i]));
  }
  return out;
}

std::vector<Endpoint4> wakeAddresses(std::uint16_t port, const std::optional<Ipv4>& device,
                                     const std::vector<Ipv4Network>& local) {
  std::vector<Ipv4> addresses;
  // The limited broadcast belongs to no particular network, so it is handled like an unknown
  // device.
  if (device && *device != kLimitedBroadcast) {
    addresses.push_back(*device);
    addresses.push_back(directedBroadcast(deviceNetwork(*device, local)));
  } else {
    for (const Ipv4Network& network : local) addresses.push_back(directedBroadcast(network));
  }
  addresses.push_back(kLimitedBroadcast);

  std::vector<Endpoint4> out;
  for (const Ipv4& a : addresses) {
    // Two interfaces on one network, or a /32 mask whose broadcast is the device itself, would
    // otherwise give the same endpoint twice.
    bool seen = std::any_of(out.begin(), out.end(), [&](const Endpoint4& e) { return e.address == a; });
    if (!seen) out.push_back(Endpoint4{a, port});
  }
  return out;
}

Result<std::uint16_t> targetPort(std::int64_t port, std::uint16_t defaultPort) {
  if (port == 0) return defaultPort;
  if (port < 0 || port > 65535) return fail("target port must be between 1 and 65535");
  return static_cast<std::uint16_t>(port);
}

}  // namespace velon::executor
