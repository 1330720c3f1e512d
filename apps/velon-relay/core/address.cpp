/*
 * Turns address text or raw bytes into one form per client, and derives the limit key, the log
 * texts and the range tests from it. Text goes through parse into the ipv4 or ipv6 factory, for
 * clients and range bases alike, so both sides of a range test have the same form. IPv4 uses the
 * first four bytes and leaves the rest zero, which the defaulted comparisons rely on.
 */
#include "core/address.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace velon::relay {

namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::string ipv6Text(const std::array<std::uint8_t, 16>& bytes) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
  return text;
}

}  // namespace

std::size_t AddressKeyHash::operator()(const AddressKey& key) const {
  std::uint64_t value = 0;
  std::memcpy(&value, key.prefix.data(), sizeof value);
  // Mixed: an attacker picks the addresses, and the low bits of a prefix say little.
  value ^= static_cast<std::uint64_t>(key.family) << 56;
  value *= 0x9e3779b97f4a7c15ULL;
  // A product's low bits depend only on the low bits of its factors, so the shift folds the upper
  // half down into them.
  return static_cast<std::size_t>(value ^ (value >> 29));
}

ClientAddress ClientAddress::ipv4(const std::array<std::uint8_t, 4>& bytes) {
  ClientAddress out;
  out.family_ = 4;
  std::memcpy(out.bytes_.data(), bytes.data(), 4);
  return out;
}

ClientAddress ClientAddress::ipv6(const std::array<std::uint8_t, 16>& bytes) {
  if (std::memcmp(bytes.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0) {
    return ipv4({bytes[12], bytes[13], bytes[14], bytes[15]});
  }
  ClientAddress out;
  out.family_ = 6;
  out.bytes_ = bytes;
  return out;
}

std::optional<ClientAddress> ClientAddress::parse(std::string_view text) {
  // INET6_ADDRSTRLEN counts the terminating null, so at most 45 characters pass. The copy supplies
  // the null that inet_pton needs.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  std::string copy(text);
  std::array<std::uint8_t, 4> v4{};
  if (::inet_pton(AF_INET, copy.c_str(), v4.data()) == 1) return ipv4(v4);
  std::array<std::uint8_t, 16> v6{};
  if (::inet_pton(AF_INET6, copy.c_str(), v6.data()) == 1) return ipv6(v6);
  return std::nullopt;
}

bool ClientAddress::isLoopback() const {
  if (family_ == 4) return bytes_[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return bytes_ == kLoopback6;
}

AddressKey ClientAddress::key() const {
  AddressKey key;
  key.family = family_;
  // The family stays in the key, so an IPv4 address and an IPv6 prefix with equal bytes count
  // separately.
  std::memcpy(key.prefix.data(), bytes_.data(), family_ == 4 ? 4 : 8);
  return key;
}

std::string ClientAddress::text() const {
  if (family_ == 4) {
    return std::to_string(bytes_[0]) + "." + std::to_string(bytes_[1]) + "." + std::to_string(bytes_[2]) + "." +
           std::to_string(bytes_[3]);
  }
  return ipv6Text(bytes_);
}

std::string ClientAddress::keyText() const {
  if (family_ == 4) return text();
  std::array<std::uint8_t, 16> prefix{};
  std::memcpy(prefix.data(), bytes_.data(), 8);
  return ipv6Text(prefix) + "/64";
}

bool AddressRange::contains(const ClientAddress& address) const {
  if (address.isIpv4() != base.isIpv4()) return false;
  // A length of 20 gives whole 2 and rest 4: two bytes must be equal, then mask 0xf0 compares the
  // top half of the third, where 0x1f matches 0x10 but 0x20 does not.
  int whole = prefixLength / 8, rest = prefixLength % 8;
  const auto& a = address.bytes();
  const auto& b = base.bytes();
  if (std::memcmp(a.data(), b.data(), static_cast<std::size_t>(whole)) != 0) return false;
  // Also keeps a full 128-bit length, where whole is 16, from indexing past the array.
  if (rest == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a[static_cast<std::size_t>(whole)] & mask) == (b[static_cast<std::size_t>(whole)] & mask);
}

Result<AddressRange> parseAddressRange(std::string_view text) {
  std::size_t slash = text.find('/');
  auto address = ClientAddress::parse(text.substr(0, slash));
  if (!address) return fail("bad address \"" + std::string(text) + "\"");
  AddressRange out{*address, address->isIpv4() ? 32 : 128};
  if (slash == std::string_view::npos) return out;
  std::string_view length = text.substr(slash + 1);
  int value = -1;
  auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), value);
  // from_chars accepts a minus sign and stops at the first non-digit, so the sign and the end are
  // checked here. The upper limit follows the parsed family: an IPv4-mapped base takes at most 32.
  if (ec != std::errc() || end != length.data() + length.size() || length.empty() || value < 0 ||
      value > (address->isIpv4() ? 32 : 128)) {
    return fail("bad prefix length in \"" + std::string(text) + "\"");
  }
  out.prefixLength = value;
  return out;
}

Result<std::vector<AddressRange>> parseAddressRanges(std::string_view text) {
  std::vector<AddressRange> out;
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    out.push_back(VELON_TRY(parseAddressRange(item)));
    // A trailing comma leaves empty text and ends the loop, while an empty item between two commas
    // fails the whole list.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

bool inRanges(const std::vector<AddressRange>& ranges, const ClientAddress& address) {
  for (const auto& range : ranges) {
    if (range.contains(address)) return true;
  }
  return false;
}

}  // namespace velon::relay
