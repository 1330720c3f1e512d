/*
 * Checks the ICMP echo code on bytes alone, without a socket. The checksum is tested first,
 * because the other tests rest on it: a built request must parse back to the same fields, and one
 * with a changed byte must not. The last test wraps an echo reply in an IPv4 packet and goes
 * through both parsers, the outer one handing its payload to the inner.
 */
#include "platform/icmp_packet.h"

#include <gtest/gtest.h>

namespace velon::platform {
namespace {

TEST(InternetChecksum, KnownValues) {
  // RFC 1071's example words 0001 f203 f4f5 f6f7 sum to ddf2, complemented 220d.
  const std::uint8_t words[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(internetChecksum(words), 0x220d);
  // An odd last byte counts as the high half of a word padded with zero: 0x01 becomes 0x0100,
  // whose complement is 0xfeff.
  const std::uint8_t odd[] = {0x01};
  EXPECT_EQ(internetChecksum(odd), static_cast<std::uint16_t>(~0x0100));
}

TEST(EchoMessages, RequestRoundTripAndCorruption) {
  const std::uint8_t payload[] = {1, 2, 3, 4, 5};
  auto packet = buildEchoRequest(0xbeef, 0x0102, payload);
  // Eight bytes of ICMP header and five of payload.
  ASSERT_EQ(packet.size(), 13u);
  EXPECT_EQ(packet[0], kIcmpEchoRequest);
  auto parsed = parseEchoMessage(packet);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->identifier, 0xbeef);
  EXPECT_EQ(parsed->sequence, 0x0102);
  EXPECT_EQ(parsed->payload.size(), 5u);

  // Index 10 is the third payload byte, which turns from 0x03 into 0x43. The header stays intact,
  // so only the checksum can reveal the change.
  packet[10] ^= 0x40;
  EXPECT_FALSE(parseEchoMessage(packet)) << "a corrupted packet must fail its checksum";
  // One byte less than the header needs.
  EXPECT_FALSE(parseEchoMessage(std::span(packet).first(7)));
}

TEST(EchoMessages, ReplyInsideIpv4Packet) {
  const std::uint8_t payload[] = {9, 9};
  auto icmp = buildEchoRequest(7, 3, payload);
  icmp[0] = kIcmpEchoReply;
  // The changed type makes the old checksum wrong. The field must be zero while the new sum is
  // taken, since it is part of the summed bytes; the result is then stored high byte first.
  icmp[2] = icmp[3] = 0;
  std::uint16_t sum = internetChecksum(icmp);
  icmp[2] = static_cast<std::uint8_t>(sum >> 8);
  icmp[3] = static_cast<std::uint8_t>(sum);
  // 0x46 means version 4 and a header of 6 words, 6 * 4 = 24 bytes, so the payload starts after
  // the four option bytes and not at byte 20.
  std::vector<std::uint8_t> ip = {0x46, 0, 0, 0, 0, 0, 0, 0, 64, 1, 0, 0, 10, 0, 0, 9, 10, 0, 0, 1,
                                  0, 0, 0, 0};  // 24-byte header with options
  ip.insert(ip.end(), icmp.begin(), icmp.end());
  auto packet = parseIpv4Packet(ip);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->source, (Ipv4{10, 0, 0, 9}));
  EXPECT_EQ(packet->protocol, 1);
  auto reply = parseEchoMessage(packet->payload);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, kIcmpEchoReply);
  EXPECT_EQ(reply->sequence, 3);

  ip[0] = 0x4f;  // header longer than the packet
  EXPECT_FALSE(parseIpv4Packet(std::span(ip).first(40)));
  // The high half of the first byte is the version; 6 is refused by the IPv4 parser.
  ip[0] = 0x65;
  EXPECT_FALSE(parseIpv4Packet(ip));
}

}  // namespace
}  // namespace velon::platform
