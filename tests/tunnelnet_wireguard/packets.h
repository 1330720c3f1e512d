/*
 * Packets are byte vectors built from the inside out: icmpEcho and testPacket make a payload, and
 * ipv4Packet puts a 20-byte header before it. put16, put32 and get32 use network byte order at
 * fixed offsets and check no bounds, so a buffer must have its full size first. Each checksum is
 * written last, while its own field still holds zero.
 */
#pragma once
// IPv4 packets for tests: a header with a correct checksum and a payload, and ICMP echo.

#include <cstdint>
#include <span>
#include <vector>

namespace velon::tunnelnet::testing {

// Ones' complement sum of big-endian words: the bytes 45 00 give 0x4500, returned as 0xbaff. Over
// data that already holds its correct checksum the result is 0, which is how a reader verifies it.
inline std::uint16_t internetChecksum(std::span<const std::uint8_t> bytes) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) sum += static_cast<std::uint32_t>(bytes[i] << 8 | bytes[i + 1]);
  // An odd last byte counts as the high half of a word: 0xab adds 0xab00.
  if (bytes.size() % 2 != 0) sum += static_cast<std::uint32_t>(bytes.back() << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

inline void put16(std::vector<std::uint8_t>& p, std::size_t at, std::uint16_t v) {
  p[at] = static_cast<std::uint8_t>(v >> 8);
  p[at + 1] = static_cast<std::uint8_t>(v);
}

inline void put32(std::vector<std::uint8_t>& p, std::size_t at, std::uint32_t v) {
  put16(p, at, static_cast<std::uint16_t>(v >> 16));
  put16(p, at + 2, static_cast<std::uint16_t>(v));
}

inline std::uint32_t get32(std::span<const std::uint8_t> p, std::size_t at) {
  // The casts come before the shifts because a byte of 0x80 or more, promoted to int, would
  // overflow when shifted by 24.
  return static_cast<std::uint32_t>(p[at]) << 24 | static_cast<std::uint32_t>(p[at + 1]) << 16 |
         static_cast<std::uint32_t>(p[at + 2]) << 8 | p[at + 3];
}

// An IPv4 packet of protocol `protocol` whose payload is `payload`.
inline std::vector<std::uint8_t> ipv4Packet(std::uint32_t source, std::uint32_t destination, std::uint8_t protocol,
                                            std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> p(20 + payload.size());
  // Version 4 and a header of 5 words, which is the 20 bytes used throughout.
  p[0] = 0x45;
  // The length field has 16 bits, so a payload may have at most 65515 bytes.
  put16(p, 2, static_cast<std::uint16_t>(p.size()));
  p[8] = 64;
  p[9] = protocol;
  put32(p, 12, source);
  put32(p, 16, destination);
  put16(p, 10, internetChecksum(std::span(p).first(20)));
  std::copy(payload.begin(), payload.end(), p.begin() + 20);
  return p;
}

// A UDP-numbered packet with `size` payload bytes of `fill` (the tunnel does not look inside).
inline std::vector<std::uint8_t> testPacket(std::uint32_t source, std::uint32_t destination, std::size_t size,
                                            std::uint8_t fill = 0xab) {
  std::vector<std::uint8_t> payload(size, fill);
  return ipv4Packet(source, destination, 17, payload);
}

inline constexpr std::uint8_t kIcmp = 1;

inline std::vector<std::uint8_t> icmpEcho(std::uint32_t source, std::uint32_t destination, bool request,
                                          std::uint16_t id, std::uint16_t sequence,
                                          std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> icmp(8 + data.size());
  icmp[0] = request ? 8 : 0;
  put16(icmp, 4, id);
  put16(icmp, 6, sequence);
  std::copy(data.begin(), data.end(), icmp.begin() + 8);
  // Covers the ICMP header and the data, so both must be in place.
  put16(icmp, 2, internetChecksum(icmp));
  return ipv4Packet(source, destination, kIcmp, icmp);
}

}  // namespace velon::tunnelnet::testing
