#pragma once
// ICMP echo: the only ICMP message the stack answers.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tunnelnet/netstack/ipv4.h"

namespace velon::tunnelnet::netstack {

inline constexpr std::uint8_t kIcmpEchoReply = 0;
inline constexpr std::uint8_t kIcmpEchoRequest = 8;
inline constexpr std::size_t kIcmpHeaderSize = 8;

// The IPv4 packet answering an echo request carried in `request` (already checked to be for
// us), or nothing when it is not a well-formed echo request with a valid checksum.
std::optional<std::vector<std::uint8_t>> echoReplyFor(const Ipv4Packet& request,
                                                      std::uint16_t identification);

// An echo request packet (for tests and diagnostics).
std::vector<std::uint8_t> buildEchoRequest(Ipv4Address source, Ipv4Address destination,
                                           std::uint16_t id, std::uint16_t sequence,
                                           std::span<const std::uint8_t> data);

}  // namespace velon::tunnelnet::netstack
