#pragma once
// IP address values as the LAN code needs them: IPv4 as four bytes, literals of either family,
// and the address ranges that count as "on this network".

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velon::platform {

using Ipv4 = std::array<std::uint8_t, 4>;
using Ipv6 = std::array<std::uint8_t, 16>;
// A parsed literal keeps its family: "10.0.0.1" is an Ipv4, "::ffff:10.0.0.1" an Ipv6.
using IpAddress = std::variant<Ipv4, Ipv6>;

inline constexpr Ipv4 kLimitedBroadcast{255, 255, 255, 255};
inline constexpr Ipv4 kAnyIpv4{0, 0, 0, 0};
inline constexpr Ipv4 kLoopbackIpv4{127, 0, 0, 1};

// Dotted decimal (four decimal parts of 0..255, no leading zeros) or IPv6 text with "::"
// compression and an optional dotted IPv4 tail. No zones, no surrounding brackets.
std::optional<IpAddress> parseIpAddress(std::string_view text);
std::optional<Ipv4> parseIpv4(std::string_view text);

// The 4-byte form: an Ipv4 itself, or an IPv4-mapped Ipv6 (::ffff:a.b.c.d).
std::optional<Ipv4> toIpv4(const IpAddress& address);

std::string formatIpv4(const Ipv4& address);

// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16.
bool isPrivate(const Ipv4& address);
// 169.254.0.0/16.
bool isLinkLocal(const Ipv4& address);
// 127.0.0.0/8.
bool isLoopback(const Ipv4& address);
// A sender on this computer's own network or on this computer: private, link-local or
// loopback. Phones on the local network come from such addresses; nobody else is served.
bool isLanOrLoopback(const Ipv4& address);
// The same for either family: an IPv4-mapped address by its IPv4 form, ::1 as loopback, and
// no other IPv6 address (phones are given IPv4 addresses only).
bool isLanOrLoopback(const IpAddress& address);

struct Ipv4Network {
  Ipv4 address{};
  Ipv4 mask{};
  bool contains(const Ipv4& other) const;
  friend bool operator==(const Ipv4Network&, const Ipv4Network&) = default;
};

struct Endpoint4 {
  Ipv4 address{};
  std::uint16_t port = 0;
  friend bool operator==(const Endpoint4&, const Endpoint4&) = default;
};

std::string formatEndpoint(const Endpoint4& endpoint);

}  // namespace velon::platform
