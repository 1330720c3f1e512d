#pragma once
// A client's address as the relay counts it. An IPv4-mapped IPv6 address (how a dual-stack
// listener sees an IPv4 client) is the IPv4 address it carries. Limits per address count IPv4
// by its address and IPv6 by its /64: one subscriber gets a whole /64 and picks addresses in it
// at will.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velon::relay {

// What the per-address limits count: an IPv4 address, or the first 64 bits of an IPv6 one.
struct AddressKey {
  std::uint8_t family = 4;
  std::array<std::uint8_t, 8> prefix{};
  auto operator<=>(const AddressKey&) const = default;
};

struct AddressKeyHash {
  std::size_t operator()(const AddressKey& key) const;
};

class ClientAddress {
 public:
  ClientAddress() = default;
  static ClientAddress ipv4(const std::array<std::uint8_t, 4>& bytes);
  // An IPv4-mapped address becomes the IPv4 address.
  static ClientAddress ipv6(const std::array<std::uint8_t, 16>& bytes);
  // IPv4 dotted decimal or IPv6 text (no zone, no brackets).
  static std::optional<ClientAddress> parse(std::string_view text);

  bool isIpv4() const { return family_ == 4; }
  bool isLoopback() const;
  AddressKey key() const;
  // The address alone, for logs.
  std::string text() const;
  // The counted unit: the address for IPv4, "prefix::/64" for IPv6.
  std::string keyText() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }  // IPv4: the first 4

  auto operator<=>(const ClientAddress&) const = default;

 private:
  std::uint8_t family_ = 4;
  std::array<std::uint8_t, 16> bytes_{};
};

// An address range as an operator writes it: "10.0.0.0/8", "2001:db8::/32", or one address.
struct AddressRange {
  ClientAddress base;
  int prefixLength = 32;
  bool contains(const ClientAddress& address) const;
};

Result<AddressRange> parseAddressRange(std::string_view text);
// Comma-separated ranges; an empty text is an empty list.
Result<std::vector<AddressRange>> parseAddressRanges(std::string_view text);
bool inRanges(const std::vector<AddressRange>& ranges, const ClientAddress& address);

}  // namespace velon::relay
