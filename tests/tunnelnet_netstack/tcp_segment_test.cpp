/*
 * Checks the TCP segment parser against packets made by the matching builder, and the sequence
 * number comparisons across the 32-bit wrap. Most tests build a valid packet, change some bytes
 * and parse only the part behind the IPv4 header, passing the two addresses separately because the
 * checksum covers them. After a deliberate change the checksum usually has to be recomputed, or
 * the parser would report BadChecksum instead of the fault being tested. Each rejection is
 * compared with its exact drop reason.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "tunnelnet/netstack/byte_order.h"
#include "tunnelnet/netstack/checksum.h"
#include "tunnelnet/netstack/sequence.h"
#include "tunnelnet/netstack/tcp_segment.h"

namespace velon::tunnelnet::netstack {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace tcpflag;

const Ipv4Address kA(100, 64, 0, 2);
const Ipv4Address kB(100, 64, 0, 1);

TcpHeader header() {
  TcpHeader h;
  h.source = kA;
  h.destination = kB;
  h.sourcePort = 50000;
  h.destinationPort = 4100;
  // Only 16 below the 32-bit wrap, so the top bit is set and a mistake in handling large or signed
  // values would show.
  h.seq = 0xfffffff0;
  h.ack = 77;
  h.flags = kAck | kPsh;
  h.window = 4096;
  return h;
}

// The TCP part of a packet, with its checksum recomputed after a change.
std::span<std::uint8_t> tcpOf(Bytes& packet) {
  // The span refers to the packet's own storage, so it must not be kept across a resize or an
  // insert.
  return std::span<std::uint8_t>(packet).subspan(kIpv4HeaderSize);
}

// Lets a damaged packet pass the checksum test, so that the check behind it is the one that
// rejects it.
void fixTcpChecksum(Bytes& packet) { finishTcpPacket(packet); }

TEST(TcpSegment, BuiltSegmentParsesBack) {
  Bytes payload = {'h', 'e', 'l', 'l', 'o'};
  auto h = header();
  // Setting an MSS adds an option to the header, so this also shows that the parser finds the
  // payload behind the options.
  h.mss = 1240;
  h.flags = kSyn;
  Bytes packet = buildTcpPacket(h, payload, 9);
  auto seg = parseTcp(tcpOf(packet), kA, kB);
  ASSERT_TRUE(seg);
  EXPECT_EQ(seg->sourcePort, 50000);
  EXPECT_EQ(seg->destinationPort, 4100);
  EXPECT_EQ(seg->seq, 0xfffffff0u);
  EXPECT_EQ(seg->flags, kSyn);
  EXPECT_EQ(seg->window, 4096);
  EXPECT_EQ(seg->mss, 1240);
  EXPECT_EQ(Bytes(seg->payload.begin(), seg->payload.end()), payload);
  EXPECT_EQ(seg->length(), 6u);  // five bytes and the SYN
}

TEST(TcpSegment, ChecksumCoversThePseudoHeader) {
  Bytes packet = buildTcpPacket(header(), {}, 1);
  EXPECT_TRUE(parseTcp(tcpOf(packet), kA, kB));
  // The bytes are unchanged; only the source address given to the parser differs, and that alone
  // must break the checksum.
  auto wrongSource = parseTcp(tcpOf(packet), Ipv4Address(100, 64, 0, 3), kB);
  ASSERT_FALSE(wrongSource);
  EXPECT_EQ(wrongSource.error(), TcpDrop::BadChecksum);
}

TEST(TcpSegment, OptionsAreWalkedAndUnknownOnesSkipped) {
  struct Case {
    const char* name;
    Bytes options;  // padded to a multiple of four below
    std::optional<std::uint16_t> mss;
    bool ok;
  };
  // The MSS bytes 0x05 0xb4 give 1460. Kind 8 with length 10 must be skipped as ten bytes to reach
  // the MSS behind it. A length below two cannot even cover the kind and length bytes, and zero
  // would never move the walk forward. The last case is four bytes long already, so no padding
  // follows its final kind byte.
  const std::vector<Case> cases = {
      {"nop then mss", {1, 2, 4, 0x05, 0xb4}, 1460, true},
      {"unknown then mss", {8, 10, 0, 0, 0, 0, 0, 0, 0, 0, 2, 4, 0x04, 0xd8}, 1240, true},
      {"sack permitted and window scale", {4, 2, 3, 3, 7}, std::nullopt, true},
      {"end of list stops the walk", {0, 0xff, 0xff}, std::nullopt, true},
      {"mss with wrong length is ignored", {2, 3, 9}, std::nullopt, true},
      {"length zero", {8, 0}, std::nullopt, false},
      {"length one", {8, 1}, std::nullopt, false},
      {"length past header", {8, 12, 0, 0}, std::nullopt, false},
      {"kind without length byte", {1, 1, 1, 8}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    Bytes options = c.options;
    while (options.size() % 4) options.push_back(1);  // NOP padding
    Bytes packet = buildTcpPacket(header(), {}, 1);
    packet.insert(packet.begin() + kIpv4HeaderSize + kTcpHeaderSize, options.begin(), options.end());
    // The data offset counts 32-bit words in the upper four bits. Eight option bytes make a header
    // of 28 bytes, so 7 words and the value 0x70.
    packet[kIpv4HeaderSize + 12] = static_cast<std::uint8_t>(((kTcpHeaderSize + options.size()) / 4) << 4);
    // The packet has grown, so the IPv4 length must be rewritten. The TCP checksum comes last
    // because it covers the inserted bytes and the new offset.
    writeIpv4Header(packet, kA, kB, kProtocolTcp, packet.size() - kIpv4HeaderSize, 1);
    fixTcpChecksum(packet);
    auto seg = parseTcp(tcpOf(packet), kA, kB);
    if (!c.ok) {
      ASSERT_FALSE(seg) << c.name;
      EXPECT_EQ(seg.error(), TcpDrop::BadOption) << c.name;
      continue;
    }
    ASSERT_TRUE(seg) << c.name;
    EXPECT_EQ(seg->mss, c.mss) << c.name;
    EXPECT_TRUE(seg->payload.empty()) << c.name;
  }
}

TEST(TcpSegment, CorruptedSegmentsAreRejectedWithTheirReason) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> corrupt;
    TcpDrop reason;
  };
  // An offset of 4 words means 16 bytes, less than the fixed header, and 0xf0 claims 60 bytes
  // where the segment has only 30. The two flipped-bit cases leave the checksum alone on purpose,
  // as it is what must catch them.
  const std::vector<Case> cases = {
      {"shorter than a header", [](Bytes& p) { p.resize(kIpv4HeaderSize + 19); }, TcpDrop::TooShort},
      {"data offset 4", [](Bytes& p) { p[kIpv4HeaderSize + 12] = 0x40; fixTcpChecksum(p); }, TcpDrop::BadDataOffset},
      {"data offset 0", [](Bytes& p) { p[kIpv4HeaderSize + 12] = 0x00; fixTcpChecksum(p); }, TcpDrop::BadDataOffset},
      {"data offset past the segment", [](Bytes& p) { p[kIpv4HeaderSize + 12] = 0xf0; fixTcpChecksum(p); }, TcpDrop::BadDataOffset},
      {"flipped payload bit", [](Bytes& p) { p.back() ^= 0x01; }, TcpDrop::BadChecksum},
      {"flipped sequence bit", [](Bytes& p) { p[kIpv4HeaderSize + 5] ^= 0x80; }, TcpDrop::BadChecksum},
      {"zero source port", [](Bytes& p) { p[kIpv4HeaderSize] = p[kIpv4HeaderSize + 1] = 0; fixTcpChecksum(p); }, TcpDrop::ZeroPort},
      {"zero destination port", [](Bytes& p) { p[kIpv4HeaderSize + 2] = p[kIpv4HeaderSize + 3] = 0; fixTcpChecksum(p); }, TcpDrop::ZeroPort},
  };
  for (const auto& c : cases) {
    Bytes payload(10, 'x');
    Bytes packet = buildTcpPacket(header(), payload, 1);
    c.corrupt(packet);
    auto seg = parseTcp(tcpOf(packet), kA, kB);
    ASSERT_FALSE(seg) << c.name;
    EXPECT_EQ(seg.error(), c.reason) << c.name;
  }
}

TEST(TcpSegment, RandomBytesNeverCrashTheParser) {
  std::uint32_t state = 99;
  for (int round = 0; round < 20000; ++round) {
    Bytes segment(state % 80);
    for (auto& b : segment) {
      state = state * 1103515245 + 12345;
      b = static_cast<std::uint8_t>(state >> 16);
    }
    auto seg = parseTcp(segment, kA, kB);
    if (seg) {
      // Should random bytes happen to parse, the payload must still end inside the buffer that was
      // passed in.
      EXPECT_LE(seg->payload.data() + seg->payload.size(), segment.data() + segment.size());
    }
  }
}

TEST(Sequence, ComparisonsWrapAround) {
  // 0x10 lies 32 steps after 0xfffffff0 when counting through zero, so it is the later number
  // although it is smaller as a plain integer.
  EXPECT_TRUE(seqLt(0xfffffff0u, 0x10u));
  EXPECT_TRUE(seqGt(0x10u, 0xfffffff0u));
  EXPECT_TRUE(seqLe(5u, 5u));
  EXPECT_FALSE(seqLt(5u, 5u));
  EXPECT_EQ(seqMax(0xffffffffu, 1u), 1u);
  EXPECT_EQ(seqMin(0xffffffffu, 1u), 0xffffffffu);
}

}  // namespace
}  // namespace velon::tunnelnet::netstack
