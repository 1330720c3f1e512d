#pragma once
// Which addresses count as local, the local networks, and where a wake packet goes. Pure
// functions over addresses and interface lists.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/interfaces.h"
#include "platform/ip_address.h"

namespace velon::executor {

using platform::Endpoint4;
using platform::Ipv4;
using platform::Ipv4Network;

// A candidate for a device address: IPv4 (or IPv4-mapped) and private, link-local or the
// limited broadcast address.
std::optional<Ipv4> qualifiesAsLocal(const platform::IpAddress& candidate);

// The status probe's target: an IP literal with an IPv4 form ("target must be an IPv4
// address") that is private or link-local ("target must be a private network address").
Result<Ipv4> validateLANAddress(std::string_view text);

// IPv4 networks in private ranges on interfaces that are up, carry broadcasts and are not
// loopback, in interface order.
std::vector<Ipv4Network> localNetworks(const std::vector<platform::NetInterface>& interfaces);

// The device address with the mask of the first local network that contains it, else /24.
Ipv4Network deviceNetwork(const Ipv4& device, const std::vector<Ipv4Network>& local);

Ipv4 directedBroadcast(const Ipv4Network& network);

// Unicast and the device network's broadcast (or every local network's broadcast when no
// device address is known), then 255.255.255.255; first occurrence of each address kept.
std::vector<Endpoint4> wakeAddresses(std::uint16_t port, const std::optional<Ipv4>& device,
                                     const std::vector<Ipv4Network>& local);

// 0 means defaultPort; otherwise 1..65535 ("target port must be between 1 and 65535").
Result<std::uint16_t> targetPort(std::int64_t port, std::uint16_t defaultPort);

}  // namespace velon::executor
