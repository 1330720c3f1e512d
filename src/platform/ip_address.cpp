/*
 * Reads IPv4 and IPv6 literals into byte arrays, writes IPv4 back as text and decides which
 * addresses count as local. A colon in the text selects the IPv6 parser, which splits around "::",
 * reads each side as 16-bit groups and hands a dotted tail to the IPv4 parser. The parsers take
 * the whole text or return nullopt, with no partial result. The range tests look at IPv4 bytes, so
 * an IPv6 value is first reduced to its mapped IPv4 form where it has one.
 */
#include "platform/ip_address.h"

#include <vector>

namespace velon::platform {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses "hhhh:hhhh..." groups (no "::") into 16-bit values; an IPv4 tail is allowed only as the
// last element when allowTail is set and adds two groups.
std::optional<std::vector<std::uint16_t>> parseGroups(std::string_view text, bool allowTail) {
  std::vector<std::uint16_t> groups;
  // Empty text is valid and gives no groups, because either side of "::" may be empty: "::1" has
  // an empty head.
  if (text.empty()) return groups;
  std::size_t start = 0;
  for (;;) {
    std::size_t colon = text.find(':', start);
    std::string_view part = text.substr(start, colon == std::string_view::npos ? text.size() - start
                                                                                  : colon - start);
    bool last = colon == std::string_view::npos;
    if (last && allowTail && part.find('.') != std::string_view::npos) {
      auto v4 = parseIpv4(part);
      if (!v4) return std::nullopt;
      groups.push_back(static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]));
      groups.push_back(static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]));
      return groups;
    }
    // A stray colon, as in "1:", leaves an empty part. Four digits at most keep the value within
    // 16 bits.
    if (part.empty() || part.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (char c : part) {
      int h = hexValue(c);
      if (h < 0) return std::nullopt;
      value = value << 4 | static_cast<unsigned>(h);
    }
    groups.push_back(static_cast<std::uint16_t>(value));
    if (last) return groups;
    start = colon + 1;
  }
}

std::optional<Ipv6> parseIpv6(std::string_view text) {
  std::size_t gap = text.find("::");
  std::vector<std::uint16_t> groups;
  if (gap == std::string_view::npos) {
    auto all = parseGroups(text, true);
    if (!all || all->size() != 8) return std::nullopt;
    groups = *all;
  } else {
    // Searching from gap + 1 also catches ":::", where the second pair overlaps the first.
    if (text.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
    auto head = parseGroups(text.substr(0, gap), false);
    auto tail = parseGroups(text.substr(gap + 2), true);
    // With at most 7 written groups, "::" stands for at least one group of zeros.
    if (!head || !tail || head->size() + tail->size() > 7) return std::nullopt;
    groups = *head;
    // Padding the head makes the gap: "fe80::1" has one group on each side, so the head grows to 8
    // - 1 = 7 groups and the tail becomes the eighth.
    groups.resize(8 - tail->size(), 0);
    groups.insert(groups.end(), tail->begin(), tail->end());
  }
  Ipv6 out{};
  for (std::size_t i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xff);
  }
  return out;
}

}  // namespace

std::optional<Ipv4> parseIpv4(std::string_view text) {
  Ipv4 out{};
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    std::size_t begin = pos;
    unsigned value = 0;
    // Stopping after three digits bounds value at 999. A fourth digit then stands where a dot or
    // the end is required, so "1234.0.0.1" is refused.
    while (pos < text.size() && isDigit(text[pos]) && pos - begin < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    std::size_t len = pos - begin;
    // Leading zeros are refused: some systems read them as octal.
    if (len == 0 || value > 255 || (len > 1 && text[begin] == '0')) return std::nullopt;
    out[static_cast<std::size_t>(part)] = static_cast<std::uint8_t>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return out;
}

std::optional<IpAddress> parseIpAddress(std::string_view text) {
  if (text.find(':') != std::string_view::npos) {
    auto v6 = parseIpv6(text);
    if (!v6) return std::nullopt;
    return IpAddress{*v6};
  }
  auto v4 = parseIpv4(text);
  if (!v4) return std::nullopt;
  return IpAddress{*v4};
}

std::optional<Ipv4> toIpv4(const IpAddress& address) {
  if (const Ipv4* v4 = std::get_if<Ipv4>(&address)) return *v4;
  const Ipv6& v6 = std::get<Ipv6>(address);
  for (std::size_t i = 0; i < 10; ++i) {
    if (v6[i] != 0) return std::nullopt;
  }
  // The mapped form is ten zero bytes, two of 0xff and the IPv4 bytes.
  if (v6[10] != 0xff || v6[11] != 0xff) return std::nullopt;
  return Ipv4{v6[12], v6[13], v6[14], v6[15]};
}

std::string formatIpv4(const Ipv4& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

std::string formatEndpoint(const Endpoint4& endpoint) {
  return formatIpv4(endpoint.address) + ":" + std::to_string(endpoint.port);
}

bool isPrivate(const Ipv4& a) {
  // The mask keeps the top four bits, so second bytes 16 to 31 match: 31 & 0xf0 is 16, but 32 &
  // 0xf0 is 32.
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168);
}

bool isLinkLocal(const Ipv4& a) { return a[0] == 169 && a[1] == 254; }

bool isLoopback(const Ipv4& a) { return a[0] == 127; }

bool isLanOrLoopback(const Ipv4& a) { return isPrivate(a) || isLinkLocal(a) || isLoopback(a); }

bool isLanOrLoopback(const IpAddress& address) {
  if (auto v4 = toIpv4(address)) return isLanOrLoopback(*v4);
  static constexpr Ipv6 kLoopbackIpv6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // std::get cannot throw here: toIpv4 returns a value for every Ipv4, so only an Ipv6 gets this
  // far.
  return std::get<Ipv6>(address) == kLoopbackIpv6;
}

bool Ipv4Network::contains(const Ipv4& other) const {
  for (std::size_t i = 0; i < 4; ++i) {
    if ((address[i] & mask[i]) != (other[i] & mask[i])) return false;
  }
  return true;
}

}  // namespace velon::platform
