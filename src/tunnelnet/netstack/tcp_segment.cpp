/*
 * Converts between raw bytes and one TCP segment in both directions. For input, parseTcp checks
 * sizes, then the checksum, and only then reads ports, numbers and options into a TcpSegment whose
 * payload is a view of the caller's bytes. For output, startTcpPacket lays out the IPv4 and TCP
 * headers, the caller fills the payload, and finishTcpPacket computes the checksum, which has to
 * come last because it covers the payload. Both directions share pseudoHeaderSum, so they agree on
 * what the checksum includes.
 */
#include "tunnelnet/netstack/tcp_segment.h"

#include <cstring>

#include "tunnelnet/netstack/byte_order.h"
#include "tunnelnet/netstack/checksum.h"

namespace velon::tunnelnet::netstack {

namespace {

constexpr std::uint8_t kOptionEnd = 0;
constexpr std::uint8_t kOptionNop = 1;
constexpr std::uint8_t kOptionMss = 2;

// Starts the checksum with the addresses, protocol and TCP length, each fed in as 16-bit words.
// These are not part of the TCP header itself, so a segment delivered to the wrong address fails
// the check.
std::uint32_t pseudoHeaderSum(Ipv4Address source, Ipv4Address destination, std::size_t length) {
  std::uint32_t sum = 0;
  sum = checksumAddWord(sum, static_cast<std::uint16_t>(source.value() >> 16));
  sum = checksumAddWord(sum, static_cast<std::uint16_t>(source.value()));
  sum = checksumAddWord(sum, static_cast<std::uint16_t>(destination.value() >> 16));
  sum = checksumAddWord(sum, static_cast<std::uint16_t>(destination.value()));
  sum = checksumAddWord(sum, kProtocolTcp);
  sum = checksumAddWord(sum, static_cast<std::uint16_t>(length));
  return sum;
}

// Walks the options; false when one is malformed.
bool parseOptions(std::span<const std::uint8_t> options, TcpSegment& out) {
  std::size_t i = 0;
  while (i < options.size()) {
    std::uint8_t kind = options[i];
    if (kind == kOptionEnd) return true;
    if (kind == kOptionNop) {
      ++i;
      continue;
    }
    // Every kind other than End and Nop has a length byte, so a kind in the last position is
    // malformed.
    if (i + 1 >= options.size()) return false;
    std::uint8_t length = options[i + 1];
    // The length counts the kind and length bytes themselves. Below 2 the walk could stand still
    // at length 0; the upper bound keeps the reads below inside the options.
    if (length < 2 || i + length > options.size()) return false;
    // An MSS option of another length is skipped like an unknown one, and if the option is
    // repeated the last value wins. The value is stored as sent; no floor or ceiling is applied
    // here.
    if (kind == kOptionMss && length == kTcpMssOptionSize) {
      out.mss = load16(options.data() + i + 2);
    }
    i += length;
  }
  return true;
}

}  // namespace

std::expected<TcpSegment, TcpDrop> parseTcp(std::span<const std::uint8_t> segment,
                                            Ipv4Address source, Ipv4Address destination) {
  if (segment.size() < kTcpHeaderSize) return std::unexpected(TcpDrop::TooShort);
  const std::uint8_t* h = segment.data();
  // The upper four bits count 32-bit words: 0x60 gives 6 * 4 = 24 bytes, a basic header plus an
  // MSS option.
  std::size_t headerSize = static_cast<std::size_t>(h[12] >> 4) * 4;
  if (headerSize < kTcpHeaderSize || headerSize > segment.size()) {
    return std::unexpected(TcpDrop::BadDataOffset);
  }
  std::uint32_t sum = pseudoHeaderSum(source, destination, segment.size());
  // The sum includes the checksum field as received, so an intact segment comes out as 0 and the
  // field need not be cut out first.
  if (checksumFinish(checksumAdd(sum, segment)) != 0) {
    return std::unexpected(TcpDrop::BadChecksum);
  }
  TcpSegment out;
  out.sourcePort = load16(h);
  out.destinationPort = load16(h + 2);
  if (out.sourcePort == 0 || out.destinationPort == 0) return std::unexpected(TcpDrop::ZeroPort);
  out.seq = load32(h + 4);
  out.ack = load32(h + 8);
  // Keeps the six flags named in tcpflag and masks off the two bits above them.
  out.flags = h[13] & 0x3f;
  out.window = load16(h + 14);
  if (!parseOptions(segment.subspan(kTcpHeaderSize, headerSize - kTcpHeaderSize), out)) {
    return std::unexpected(TcpDrop::BadOption);
  }
  // No copy is made: the payload stays valid only as long as the buffer behind segment.
  out.payload = segment.subspan(headerSize);
  return out;
}

std::span<std::uint8_t> startTcpPacket(std::vector<std::uint8_t>& packet, const TcpHeader& header,
                                       std::size_t payloadSize, std::uint16_t identification) {
  std::size_t tcpHeaderSize = kTcpHeaderSize + (header.mss ? kTcpMssOptionSize : 0);
  std::size_t tcpSize = tcpHeaderSize + payloadSize;
  // Sized before any pointer is taken. The returned span points into packet, so the caller must
  // not resize it before finishing.
  packet.resize(kIpv4HeaderSize + tcpSize);
  std::span<std::uint8_t> all(packet);
  writeIpv4Header(all, header.source, header.destination, kProtocolTcp, tcpSize, identification);
  std::uint8_t* t = packet.data() + kIpv4HeaderSize;
  store16(t, header.sourcePort);
  store16(t + 2, header.destinationPort);
  store32(t + 4, header.seq);
  store32(t + 8, header.ack);
  // The reverse of the parser's calculation: 24 bytes with the MSS option become 6 words, stored
  // as 0x60; without it, 20 bytes become 0x50.
  t[12] = static_cast<std::uint8_t>((tcpHeaderSize / 4) << 4);
  t[13] = header.flags;
  store16(t + 14, header.window);
  store16(t + 16, 0);  // checksum, filled in by finishTcpPacket
  store16(t + 18, 0);  // urgent pointer: never sent
  if (header.mss) {
    t[20] = kOptionMss;
    t[21] = kTcpMssOptionSize;
    store16(t + 22, *header.mss);
  }
  return all.subspan(kIpv4HeaderSize + tcpHeaderSize);
}

void finishTcpPacket(std::span<std::uint8_t> packet) {
  // The TCP length is taken from the span, so packet must end exactly where the payload ends.
  auto tcp = packet.subspan(kIpv4HeaderSize);
  Ipv4Address source(load32(packet.data() + 12));
  Ipv4Address destination(load32(packet.data() + 16));
  // The field counts as zero while summing. Clearing it again lets a packet be finished a second
  // time after its payload has changed.
  store16(tcp.data() + 16, 0);
  std::uint32_t sum = pseudoHeaderSum(source, destination, tcp.size());
  store16(tcp.data() + 16, checksumFinish(checksumAdd(sum, tcp)));
}

std::vector<std::uint8_t> buildTcpPacket(const TcpHeader& header,
                                         std::span<const std::uint8_t> payload,
                                         std::uint16_t identification) {
  std::vector<std::uint8_t> packet;
  auto room = startTcpPacket(packet, header, payload.size(), identification);
  if (!payload.empty()) std::memcpy(room.data(), payload.data(), payload.size());
  finishTcpPacket(packet);
  return packet;
}

}  // namespace velon::tunnelnet::netstack
