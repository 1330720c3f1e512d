/*
 * Builds ICMP echo requests and checks what echoReplyFor makes of them. A good request goes
 * through parseIpv4, and its reply is parsed again and compared field by field. Damaged or
 * non-ICMP packets must get no reply.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "tunnelnet/netstack/checksum.h"
#include "tunnelnet/netstack/icmp.h"

namespace velon::tunnelnet::netstack {
namespace {

using Bytes = std::vector<std::uint8_t>;

const Ipv4Address kOurAddress(100, 64, 0, 1);
const Ipv4Address kPeerAddress(100, 64, 0, 2);

// The ICMP checksum sits at bytes 22 and 23, after the 20-byte IP header, and covers everything
// behind that header, data included.
void fixIcmpChecksum(Bytes& p) {
  p[22] = p[23] = 0;
  auto c = internetChecksum(std::span<const std::uint8_t>(p).subspan(kIpv4HeaderSize));
  p[22] = static_cast<std::uint8_t>(c >> 8);
  p[23] = static_cast<std::uint8_t>(c);
}

TEST(IcmpEcho, ReplyMirrorsTheRequest) {
  Bytes data = {1, 2, 3, 4, 5};  // odd length: the checksum pads it
  Bytes request = buildEchoRequest(kPeerAddress, kOurAddress, 0xbeef, 0x0102, data);
  auto parsed = parseIpv4(request);
  ASSERT_TRUE(parsed);
  auto reply = echoReplyFor(*parsed, 3);
  ASSERT_TRUE(reply);
  auto back = parseIpv4(*reply);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->source, kOurAddress);
  EXPECT_EQ(back->destination, kPeerAddress);
  EXPECT_EQ(back->protocol, kProtocolIcmp);
  // The sum includes the stored checksum, so 0 means that it is right. That is why the comparison
  // below can take bytes 2 and 3 from the reply itself.
  EXPECT_EQ(internetChecksum(back->payload), 0);
  EXPECT_EQ(Bytes(back->payload.begin(), back->payload.end()),
            Bytes({kIcmpEchoReply, 0, back->payload[2], back->payload[3], 0xbe, 0xef, 1, 2, 1, 2, 3, 4, 5}));
}

TEST(IcmpEcho, OnlyWellFormedRequestsAreAnswered) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> corrupt;
  };
  const std::vector<Case> cases = {
      {"bad checksum", [](Bytes& p) { p[23] ^= 1; }},
      {"echo reply", [](Bytes& p) { p[20] = kIcmpEchoReply; fixIcmpChecksum(p); }},
      {"destination unreachable", [](Bytes& p) { p[20] = 3; fixIcmpChecksum(p); }},
      {"nonzero code", [](Bytes& p) { p[21] = 1; fixIcmpChecksum(p); }},
      {"shorter than a header", [](Bytes& p) { p.resize(kIpv4HeaderSize + 7); }},
  };
  for (const auto& c : cases) {
    Bytes packet = buildEchoRequest(kPeerAddress, kOurAddress, 1, 1, Bytes{9, 9});
    c.corrupt(packet);
    // The IP packet is assembled by hand because parseIpv4 would refuse the shortened case for its
    // total length before the ICMP code saw it.
    Ipv4Packet ip{kPeerAddress, kOurAddress, kProtocolIcmp, 64, std::span<const std::uint8_t>(packet).subspan(kIpv4HeaderSize)};
    EXPECT_FALSE(echoReplyFor(ip, 1)) << c.name;
  }
  Bytes tcp = buildEchoRequest(kPeerAddress, kOurAddress, 1, 1, {});
  // The payload is a valid echo request, so the protocol number alone must prevent the reply.
  Ipv4Packet notIcmp{kPeerAddress, kOurAddress, kProtocolTcp, 64, std::span<const std::uint8_t>(tcp).subspan(kIpv4HeaderSize)};
  EXPECT_FALSE(echoReplyFor(notIcmp, 1));
}

}  // namespace
}  // namespace velon::tunnelnet::netstack
