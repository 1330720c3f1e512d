#pragma once
// IPv4 addresses and the IPv4 header as this stack uses it: no options, no fragments.

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velon::tunnelnet::netstack {

class Ipv4Address {
 public:
  constexpr Ipv4Address() = default;
  // value in host order: 100.64.0.1 is 0x64400001.
  constexpr explicit Ipv4Address(std::uint32_t value) : value_(value) {}
  constexpr Ipv4Address(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d)
      : value_((std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d) {}

  // Dotted-quad text; anything else (leading zeros, missing parts, values above 255) fails.
  static Result<Ipv4Address> parse(std::string_view text);

  constexpr std::uint32_t value() const { return value_; }
  std::array<std::uint8_t, 4> bytes() const;
  std::string toString() const;

  // Addresses that can never be the source of a unicast peer.
  bool isUnspecified() const { return value_ == 0; }
  bool isLoopback() const { return (value_ >> 24) == 127; }
  bool isMulticast() const { return (value_ >> 28) == 0xe; }
  bool isLimitedBroadcast() const { return value_ == 0xffffffffu; }

  constexpr auto operator<=>(const Ipv4Address&) const = default;

 private:
  std::uint32_t value_ = 0;
};

inline constexpr std::uint8_t kProtocolIcmp = 1;
inline constexpr std::uint8_t kProtocolTcp = 6;
inline constexpr std::size_t kIpv4HeaderSize = 20;
inline constexpr std::uint8_t kDefaultTtl = 64;

struct Ipv4Packet {
  Ipv4Address source;
  Ipv4Address destination;
  std::uint8_t protocol = 0;
  std::uint8_t ttl = 0;
  // The payload as the total-length field bounds it (link padding beyond it is cut off).
  std::span<const std::uint8_t> payload;
};

// Why an inbound packet was not accepted; counted by the stack.
enum class Ipv4Drop {
  TooShort,          // fewer bytes than a header
  NotVersion4,
  HasOptions,        // header length other than 20 bytes
  BadTotalLength,    // total length below the header or beyond the bytes received
  BadChecksum,
  Fragment,          // more-fragments flag or a fragment offset
};

std::expected<Ipv4Packet, Ipv4Drop> parseIpv4(std::span<const std::uint8_t> packet);

// Writes a 20-byte header at out[0..20) for a payload of payloadSize bytes, with the
// don't-fragment flag set (datagrams are never fragmented here).
void writeIpv4Header(std::span<std::uint8_t> out, Ipv4Address source, Ipv4Address destination,
                     std::uint8_t protocol, std::size_t payloadSize, std::uint16_t identification,
                     std::uint8_t ttl = kDefaultTtl);

}  // namespace velon::tunnelnet::netstack
