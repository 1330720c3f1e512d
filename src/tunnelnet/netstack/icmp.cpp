/*
 * Answers ICMP echo requests and builds new ones. Both paths end in buildEcho, which puts the IPv4
 * header and the ICMP message in one buffer. A reply swaps the addresses and carries the request's
 * identifier, sequence and data back unchanged.
 */
#include "tunnelnet/netstack/icmp.h"

#include <cstring>

#include "tunnelnet/netstack/byte_order.h"
#include "tunnelnet/netstack/checksum.h"

namespace velon::tunnelnet::netstack {

namespace {

std::vector<std::uint8_t> buildEcho(Ipv4Address source, Ipv4Address destination,
                                    std::uint8_t type, std::span<const std::uint8_t> idSeqAndData,
                                    std::uint16_t identification) {
  // idSeqAndData is the ICMP message from its fifth byte on: identifier, sequence, data.
  std::vector<std::uint8_t> packet(kIpv4HeaderSize + 4 + idSeqAndData.size());
  writeIpv4Header(packet, source, destination, kProtocolIcmp, 4 + idSeqAndData.size(),
                  identification);
  std::uint8_t* m = packet.data() + kIpv4HeaderSize;
  m[0] = type;
  m[1] = 0;
  // The checksum covers its own field, which has to be zero while the sum is taken.
  store16(m + 2, 0);
  std::memcpy(m + 4, idSeqAndData.data(), idSeqAndData.size());
  std::span<std::uint8_t> message(m, 4 + idSeqAndData.size());
  store16(m + 2, internetChecksum(message));
  return packet;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> echoReplyFor(const Ipv4Packet& request,
                                                      std::uint16_t identification) {
  auto message = request.payload;
  // The size test must come before the bytes are read, and it also keeps subspan(4) in range.
  if (request.protocol != kProtocolIcmp || message.size() < kIcmpHeaderSize) return std::nullopt;
  if (message[0] != kIcmpEchoRequest || message[1] != 0) return std::nullopt;
  // Summing an intact message with its checksum in place gives 0xffff, whose complement is 0.
  if (internetChecksum(message) != 0) return std::nullopt;
  return buildEcho(request.destination, request.source, kIcmpEchoReply, message.subspan(4),
                   identification);
}

std::vector<std::uint8_t> buildEchoRequest(Ipv4Address source, Ipv4Address destination,
                                           std::uint16_t id, std::uint16_t sequence,
                                           std::span<const std::uint8_t> data) {
  // The first 4 bytes hold id and sequence. With 56 data bytes, rest is 60 bytes, the ICMP message
  // 64 and the packet 84.
  std::vector<std::uint8_t> rest(4 + data.size());
  store16(rest.data(), id);
  store16(rest.data() + 2, sequence);
  if (!data.empty()) std::memcpy(rest.data() + 4, data.data(), data.size());
  return buildEcho(source, destination, kIcmpEchoRequest, rest, 0);
}

}  // namespace velon::tunnelnet::netstack
