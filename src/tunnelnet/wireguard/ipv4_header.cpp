/*
 * Checks an IPv4 packet's version and lengths against the bytes present, then extracts its
 * big-endian addresses as host integers.
 */
#include "tunnelnet/wireguard/ipv4_header.h"

namespace velon::tunnelnet::wireguard {

namespace {

std::uint32_t load32(std::span<const std::uint8_t> p, std::size_t at) {
  // Widening before the shift keeps bytes of 128 and up out of int's sign bit.
  return static_cast<std::uint32_t>(p[at]) << 24 | static_cast<std::uint32_t>(p[at + 1]) << 16 |
         static_cast<std::uint32_t>(p[at + 2]) << 8 | p[at + 3];
}

}  // namespace

std::optional<Ipv4Header> readIpv4Header(std::span<const std::uint8_t> packet) {
  if (packet.size() < kIpv4MinHeader || packet[0] >> 4 != 4) return std::nullopt;
  // The low nibble counts 4-byte words: 0x45 gives 5 * 4 = 20.
  std::size_t headerLength = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
  Ipv4Header h;
  h.totalLength = static_cast<std::size_t>(packet[2]) << 8 | packet[3];
  // Trailing padding passes; a truncated packet doesn't.
  if (headerLength < kIpv4MinHeader || h.totalLength < headerLength || h.totalLength > packet.size()) {
    return std::nullopt;
  }
  h.source = load32(packet, 12);
  h.destination = load32(packet, 16);
  return h;
}

}  // namespace velon::tunnelnet::wireguard
