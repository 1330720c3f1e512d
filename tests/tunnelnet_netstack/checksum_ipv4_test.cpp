/*
 * Checks the Internet checksum, the IPv4 address text form and the IPv4 header parser. The fast
 * checksum is compared with a slow reference and with a known header. The parser tests start from
 * samplePacket, damage one aspect of it and expect a specific drop reason, using fixChecksum where
 * the damage must not be masked by a checksum failure. A last test feeds the parser pseudo-random
 * bytes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "tunnelnet/netstack/checksum.h"
#include "tunnelnet/netstack/ipv4.h"

namespace velon::tunnelnet::netstack {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The plain definition, one big-endian word at a time, to check the fast sum against.
std::uint16_t referenceChecksum(const Bytes& data) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < data.size(); i += 2) {
    // An odd last byte is the high half of a word whose low half is zero: the single byte 0x45
    // counts as 0x4500, giving the checksum 0xbaff.
    std::uint16_t word = static_cast<std::uint16_t>(data[i] << 8);
    if (i + 1 < data.size()) word |= data[i + 1];
    // Carries gather in the upper 16 bits and are folded back after the loop. For 1500 bytes of
    // 0xff, the 750 words of 0xffff add up to 49151250, well within 32 bits, and fold to 0xffff,
    // so the checksum is 0.
    sum += word;
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

TEST(Checksum, MatchesTheDefinitionForEveryLengthAndAlignment) {
  Bytes data(300);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 151 + 7);
  // Lengths from 0 to 70 cover the empty input, odd tails and the remainders left by summing in
  // wider steps.
  for (std::size_t length = 0; length <= 70; ++length) {
    Bytes slice(data.begin() + 3, data.begin() + 3 + static_cast<long>(length));
    EXPECT_EQ(internetChecksum(slice), referenceChecksum(slice)) << "length " << length;
  }
  Bytes ones(1500, 0xff);  // carries on every word
  EXPECT_EQ(internetChecksum(ones), referenceChecksum(ones));
}

TEST(Checksum, PartialSumsCompose) {
  // The first part has an even length, so the second starts on a word boundary, as it does in the
  // joined data. Only the last part may be odd without shifting the bytes that follow it.
  Bytes a = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00};
  Bytes b = {0x40, 0x00, 0x40, 0x11, 0x00};
  Bytes whole = a;
  whole.insert(whole.end(), b.begin(), b.end());
  EXPECT_EQ(checksumFinish(checksumAdd(checksumAdd(0, a), b)), internetChecksum(whole));
}

TEST(Checksum, KnownHeader) {
  // A captured header whose checksum field (0xb861) is right.
  Bytes header = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                  0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  // Summing a header together with its correct checksum gives 0xffff, whose complement is 0.
  // Computing the value to store needs the field zeroed first, as below.
  EXPECT_EQ(internetChecksum(header), 0);
  header[10] = header[11] = 0;
  EXPECT_EQ(internetChecksum(header), 0xb861);
}

TEST(Ipv4Address, ParsesAndFormats) {
  auto a = Ipv4Address::parse("100.64.0.1");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->value(), 0x64400001u);
  EXPECT_EQ(a->toString(), "100.64.0.1");
  EXPECT_EQ(Ipv4Address(255, 255, 255, 255).toString(), "255.255.255.255");
  // Covers wrong part counts, an empty part, values over 255, a leading zero, a sign, letters and
  // trailing space.
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1..2.3", "a.b.c.d",
                          "1.2.3.4 ", "-1.2.3.4", "1.2.3.1000"}) {
    EXPECT_FALSE(Ipv4Address::parse(bad)) << bad;
  }
}

// By default the packet is 28 bytes: a 20-byte header, then 8 payload bytes of 0xab. The payload
// is filled before the header is written over the front.
Bytes samplePacket(std::size_t payloadSize = 8) {
  Bytes packet(kIpv4HeaderSize + payloadSize, 0xab);
  writeIpv4Header(packet, Ipv4Address(100, 64, 0, 2), Ipv4Address(100, 64, 0, 1), kProtocolTcp,
                  payloadSize, 0x1234);
  return packet;
}

// Recomputes the header checksum after a field was changed. Bytes 10 and 11 must be zero during
// the sum, and the result is stored high byte first. The packet must hold at least a full header.
void fixChecksum(Bytes& p) {
  p[10] = p[11] = 0;
  std::uint16_t c = internetChecksum(std::span<const std::uint8_t>(p).first(kIpv4HeaderSize));
  p[10] = static_cast<std::uint8_t>(c >> 8);
  p[11] = static_cast<std::uint8_t>(c);
}

TEST(Ipv4, BuiltHeaderParsesBack) {
  Bytes packet = samplePacket();
  auto parsed = parseIpv4(packet);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->source, Ipv4Address(100, 64, 0, 2));
  EXPECT_EQ(parsed->destination, Ipv4Address(100, 64, 0, 1));
  EXPECT_EQ(parsed->protocol, kProtocolTcp);
  EXPECT_EQ(parsed->ttl, kDefaultTtl);
  EXPECT_EQ(parsed->payload.size(), 8u);
  EXPECT_EQ(packet[6] & 0x40, 0x40);  // don't fragment
}

TEST(Ipv4, LinkPaddingAfterTheTotalLengthIsIgnored) {
  Bytes packet = samplePacket(8);
  packet.resize(packet.size() + 13, 0);  // the tunnel pads to a multiple of 16
  auto parsed = parseIpv4(packet);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->payload.size(), 8u);
}

TEST(Ipv4, CorruptedPacketsAreRejectedWithTheirReason) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> corrupt;
    Ipv4Drop reason;
  };
  // Cases that call fixChecksum have a valid checksum, so only the changed field can cause the
  // drop. Those that leave it stale also pin the order of checks: version 0 must be reported as
  // NotVersion4, not as BadChecksum. A total length of 200 exceeds the 28 bytes present, and 19 is
  // one less than a header.
  const std::vector<Case> cases = {
      {"empty", [](Bytes& p) { p.clear(); }, Ipv4Drop::TooShort},
      {"truncated header", [](Bytes& p) { p.resize(19); }, Ipv4Drop::TooShort},
      {"version 6", [](Bytes& p) { p[0] = 0x65; fixChecksum(p); }, Ipv4Drop::NotVersion4},
      {"version 0", [](Bytes& p) { p[0] = 0x05; }, Ipv4Drop::NotVersion4},
      {"options", [](Bytes& p) { p[0] = 0x46; fixChecksum(p); }, Ipv4Drop::HasOptions},
      {"header length below minimum", [](Bytes& p) { p[0] = 0x44; }, Ipv4Drop::HasOptions},
      {"total length beyond data", [](Bytes& p) { p[3] = 200; fixChecksum(p); }, Ipv4Drop::BadTotalLength},
      {"total length below header", [](Bytes& p) { p[2] = 0; p[3] = 19; fixChecksum(p); }, Ipv4Drop::BadTotalLength},
      {"truncated payload", [](Bytes& p) { p.resize(p.size() - 1); }, Ipv4Drop::BadTotalLength},
      {"bad checksum", [](Bytes& p) { p[11] ^= 1; }, Ipv4Drop::BadChecksum},
      {"flipped address bit", [](Bytes& p) { p[15] ^= 0x10; }, Ipv4Drop::BadChecksum},
      {"more fragments", [](Bytes& p) { p[6] = 0x20; fixChecksum(p); }, Ipv4Drop::Fragment},
      {"fragment offset", [](Bytes& p) { p[6] = 0x00; p[7] = 0x10; fixChecksum(p); }, Ipv4Drop::Fragment},
  };
  for (const auto& c : cases) {
    Bytes packet = samplePacket();
    c.corrupt(packet);
    auto parsed = parseIpv4(packet);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error(), c.reason) << c.name;
  }
}

TEST(Ipv4, RandomBytesNeverCrashTheParser) {
  std::uint32_t state = 12345;
  for (int round = 0; round < 20000; ++round) {
    Bytes packet(state % 64);
    for (auto& b : packet) {
      state = state * 1103515245 + 12345;
      b = static_cast<std::uint8_t>(state >> 16);
    }
    // Version 4 with a 20-byte header gets the packet past the first checks, so the random bytes
    // reach the later ones.
    if (packet.size() > 0) packet[0] = 0x45;
    auto parsed = parseIpv4(packet);
    if (parsed) {
      // An accepted packet must have its payload end inside the buffer, whatever its total length
      // field said.
      EXPECT_LE(parsed->payload.data() + parsed->payload.size(), packet.data() + packet.size());
    }
  }
}

}  // namespace
}  // namespace velon::tunnelnet::netstack
