#pragma once
// The TCP header: parsing with checksum verification and building whole IPv4 packets that
// carry one segment. Of the options only MSS is understood; others are skipped.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "tunnelnet/netstack/ipv4.h"

namespace velon::tunnelnet::netstack {

namespace tcpflag {
inline constexpr std::uint8_t kFin = 0x01;
inline constexpr std::uint8_t kSyn = 0x02;
inline constexpr std::uint8_t kRst = 0x04;
inline constexpr std::uint8_t kPsh = 0x08;
inline constexpr std::uint8_t kAck = 0x10;
inline constexpr std::uint8_t kUrg = 0x20;
}  // namespace tcpflag

inline constexpr std::size_t kTcpHeaderSize = 20;
inline constexpr std::size_t kTcpMssOptionSize = 4;

struct TcpSegment {
  std::uint16_t sourcePort = 0;
  std::uint16_t destinationPort = 0;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  std::optional<std::uint16_t> mss;  // only when the segment carries the option
  std::span<const std::uint8_t> payload;

  bool has(std::uint8_t flag) const { return (flags & flag) != 0; }
  // Sequence space the segment occupies: its data plus one each for SYN and FIN.
  std::uint32_t length() const {
    return static_cast<std::uint32_t>(payload.size()) + (has(tcpflag::kSyn) ? 1 : 0) +
           (has(tcpflag::kFin) ? 1 : 0);
  }
};

enum class TcpDrop {
  TooShort,         // fewer bytes than a header
  BadDataOffset,    // header length below 20 or beyond the segment
  BadChecksum,
  BadOption,        // an option whose length runs past the header or is below 2
  ZeroPort,
};

// segment is the IPv4 payload; the addresses enter the checksum's pseudo-header.
std::expected<TcpSegment, TcpDrop> parseTcp(std::span<const std::uint8_t> segment,
                                            Ipv4Address source, Ipv4Address destination);

struct TcpHeader {
  Ipv4Address source;
  Ipv4Address destination;
  std::uint16_t sourcePort = 0;
  std::uint16_t destinationPort = 0;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  std::optional<std::uint16_t> mss;
};

// Lays out an IPv4 packet with this header and room for payloadSize bytes of data; the caller
// fills the returned span and then calls finishTcpPacket. Two steps so that data is copied
// straight from the send buffer into the packet.
std::span<std::uint8_t> startTcpPacket(std::vector<std::uint8_t>& packet, const TcpHeader& header,
                                       std::size_t payloadSize, std::uint16_t identification);
// Computes the TCP checksum of a packet laid out by startTcpPacket.
void finishTcpPacket(std::span<std::uint8_t> packet);

// Both steps at once, for segments whose payload is at hand.
std::vector<std::uint8_t> buildTcpPacket(const TcpHeader& header,
                                         std::span<const std::uint8_t> payload,
                                         std::uint16_t identification);

}  // namespace velon::tunnelnet::netstack
