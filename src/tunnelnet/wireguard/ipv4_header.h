#pragma once
// The few IPv4 header fields the tunnel looks at: version, header and total length, source and
// destination. Checksums and options are the network stack's business.

#include <cstdint>
#include <optional>
#include <span>

namespace velon::tunnelnet::wireguard {

inline constexpr std::size_t kIpv4MinHeader = 20;

struct Ipv4Header {
  std::size_t totalLength = 0;
  std::uint32_t source = 0;       // host order
  std::uint32_t destination = 0;  // host order
};

// The header of an IPv4 packet whose total length fits in the bytes given (padding may follow).
std::optional<Ipv4Header> readIpv4Header(std::span<const std::uint8_t> packet);

}  // namespace velon::tunnelnet::wireguard
