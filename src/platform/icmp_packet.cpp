/*
 * Turns echo requests into ICMP bytes and takes received bytes apart again, with 16-bit fields
 * written and read high byte first by shifts, whatever the machine's own order. Building and
 * parsing rest on one checksum routine: the builder fills the sum in last, and the parser sums the
 * message with that field included and expects 0. Parsed payloads are spans into the caller's
 * buffer, so they must not outlive it.
 */
#include "platform/icmp_packet.h"

namespace velon::platform {

std::uint16_t internetChecksum(std::span<const std::uint8_t> data) {
  std::uint32_t sum = 0;
  std::size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  // An odd last byte counts as the high half of a word padded with zero: a lone 0x12 adds 0x1200.
  if (i < data.size()) sum += static_cast<std::uint32_t>(data[i] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xffff);
}

std::vector<std::uint8_t> buildEchoRequest(std::uint16_t identifier, std::uint16_t sequence,
                                           std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out(8 + payload.size());
  out[0] = kIcmpEchoRequest;
  out[1] = 0;
  out[4] = static_cast<std::uint8_t>(identifier >> 8);
  out[5] = static_cast<std::uint8_t>(identifier & 0xff);
  out[6] = static_cast<std::uint8_t>(sequence >> 8);
  out[7] = static_cast<std::uint8_t>(sequence & 0xff);
  std::copy(payload.begin(), payload.end(), out.begin() + 8);
  // Bytes 2 and 3 are still zero from the vector's construction, as the sum requires, so this must
  // come after all other fields.
  std::uint16_t sum = internetChecksum(out);
  out[2] = static_cast<std::uint8_t>(sum >> 8);
  out[3] = static_cast<std::uint8_t>(sum & 0xff);
  return out;
}

std::optional<EchoMessage> parseEchoMessage(std::span<const std::uint8_t> icmp) {
  if (icmp.size() < 8) return std::nullopt;
  if (icmp[1] != 0 || (icmp[0] != kIcmpEchoReply && icmp[0] != kIcmpEchoRequest)) return std::nullopt;
  if (internetChecksum(icmp) != 0) return std::nullopt;
  EchoMessage m;
  m.type = icmp[0];
  m.identifier = static_cast<std::uint16_t>(icmp[4] << 8 | icmp[5]);
  m.sequence = static_cast<std::uint16_t>(icmp[6] << 8 | icmp[7]);
  m.payload = icmp.subspan(8);
  return m;
}

std::optional<Ipv4Packet> parseIpv4Packet(std::span<const std::uint8_t> packet) {
  if (packet.size() < 20 || (packet[0] >> 4) != 4) return std::nullopt;
  // The low half counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, and options can raise it to 60.
  std::size_t headerLength = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
  if (headerLength < 20 || headerLength > packet.size()) return std::nullopt;
  Ipv4Packet p;
  p.protocol = packet[9];
  p.source = Ipv4{packet[12], packet[13], packet[14], packet[15]};
  // Some stacks hand raw sockets a total length that disagrees with what arrived; what
  // arrived counts.
  p.payload = packet.subspan(headerLength);
  return p;
}

}  // namespace velon::platform
