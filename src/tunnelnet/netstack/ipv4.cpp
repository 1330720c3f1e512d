/*
 * Converts addresses between dotted text and host-order integers, and reads and writes the 20-byte
 * IPv4 header. Parsing stops at the first failed check and names it as the drop reason. An
 * accepted packet's payload is a view into the caller's bytes, which must outlive it.
 */
#include "tunnelnet/netstack/ipv4.h"

#include <charconv>

#include "tunnelnet/netstack/byte_order.h"
#include "tunnelnet/netstack/checksum.h"

namespace velon::tunnelnet::netstack {

Result<Ipv4Address> Ipv4Address::parse(std::string_view text) {
  std::uint32_t value = 0;
  std::string_view rest = text;
  for (int part = 0; part < 4; ++part) {
    // The last part takes all the remaining text, so "1.2.3.4.5" leaves "4.5" there and fails the
    // digit test.
    std::size_t end = part < 3 ? rest.find('.') : rest.size();
    if (end == std::string_view::npos) break;
    std::string_view digits = rest.substr(0, end);
    unsigned octet = 0;
    // At most three digits means from_chars cannot overflow, so its result needs no check; 256 to
    // 999 are refused below.
    bool digitsOnly = !digits.empty() && digits.size() <= 3 &&
                      digits.find_first_not_of("0123456789") == std::string_view::npos;
    bool leadingZero = digits.size() > 1 && digits[0] == '0';
    if (!digitsOnly || leadingZero) break;
    std::from_chars(digits.data(), digits.data() + digits.size(), octet);
    if (octet > 255) break;
    value = (value << 8) | octet;
    if (part == 3) return Ipv4Address(value);
    rest.remove_prefix(end + 1);
  }
  return fail("invalid IPv4 address \"" + std::string(text) + "\"");
}

std::array<std::uint8_t, 4> Ipv4Address::bytes() const {
  std::array<std::uint8_t, 4> out{};
  store32(out.data(), value_);
  return out;
}

std::string Ipv4Address::toString() const {
  auto b = bytes();
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

std::expected<Ipv4Packet, Ipv4Drop> parseIpv4(std::span<const std::uint8_t> packet) {
  if (packet.size() < kIpv4HeaderSize) return std::unexpected(Ipv4Drop::TooShort);
  const std::uint8_t* h = packet.data();
  if ((h[0] >> 4) != 4) return std::unexpected(Ipv4Drop::NotVersion4);
  if ((h[0] & 0x0f) != 5) return std::unexpected(Ipv4Drop::HasOptions);
  std::uint16_t total = load16(h + 2);
  // A total below 20 would make the payload length wrap around, and one above the packet size
  // would reach past its end.
  if (total < kIpv4HeaderSize || total > packet.size()) {
    return std::unexpected(Ipv4Drop::BadTotalLength);
  }
  if (internetChecksum(packet.first(kIpv4HeaderSize)) != 0) {
    return std::unexpected(Ipv4Drop::BadChecksum);
  }
  std::uint16_t flagsFragment = load16(h + 6);
  bool moreFragments = (flagsFragment & 0x2000) != 0;
  std::uint16_t offset = flagsFragment & 0x1fff;
  // The last fragment has the more-fragments flag clear but a nonzero offset, so both are tested.
  if (moreFragments || offset != 0) return std::unexpected(Ipv4Drop::Fragment);
  Ipv4Packet out;
  out.ttl = h[8];
  out.protocol = h[9];
  out.source = Ipv4Address(load32(h + 12));
  out.destination = Ipv4Address(load32(h + 16));
  out.payload = packet.subspan(kIpv4HeaderSize, total - kIpv4HeaderSize);
  return out;
}

void writeIpv4Header(std::span<std::uint8_t> out, Ipv4Address source, Ipv4Address destination,
                     std::uint8_t protocol, std::size_t payloadSize, std::uint16_t identification,
                     std::uint8_t ttl) {
  std::uint8_t* h = out.data();
  // Version 4 in the high half, and a header length of five 32-bit words in the low half.
  h[0] = 0x45;
  h[1] = 0;
  // The field has 16 bits, so payloadSize must be at most 65515; the cast would drop higher bits.
  store16(h + 2, static_cast<std::uint16_t>(kIpv4HeaderSize + payloadSize));
  store16(h + 4, identification);
  store16(h + 6, 0x4000);  // don't fragment
  h[8] = ttl;
  h[9] = protocol;
  store16(h + 10, 0);
  store32(h + 12, source.value());
  store32(h + 16, destination.value());
  // Must come last, since it covers the fields written above.
  store16(h + 10, internetChecksum(out.first(kIpv4HeaderSize)));
}

}  // namespace velon::tunnelnet::netstack
