#pragma once
// ICMP echo messages (RFC 792) over byte buffers: building requests and recognising replies.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/ip_address.h"

namespace velon::platform {

inline constexpr std::uint8_t kIcmpEchoReply = 0;
inline constexpr std::uint8_t kIcmpEchoRequest = 8;

std::uint16_t internetChecksum(std::span<const std::uint8_t> data);

std::vector<std::uint8_t> buildEchoRequest(std::uint16_t identifier, std::uint16_t sequence,
                                           std::span<const std::uint8_t> payload);

struct EchoMessage {
  std::uint8_t type = 0;
  std::uint16_t identifier = 0;
  std::uint16_t sequence = 0;
  std::span<const std::uint8_t> payload;
};

// Reads an ICMP echo message (request or reply) with a correct checksum; nullopt otherwise.
std::optional<EchoMessage> parseEchoMessage(std::span<const std::uint8_t> icmp);

struct Ipv4Packet {
  Ipv4 source{};
  std::uint8_t protocol = 0;
  std::span<const std::uint8_t> payload;
};

// Splits an IPv4 packet as raw sockets deliver it into its header fields and payload.
std::optional<Ipv4Packet> parseIpv4Packet(std::span<const std::uint8_t> packet);

}  // namespace velon::platform
