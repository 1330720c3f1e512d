// Who gets in, counted under which address: IPv6 by /64, IPv4-mapped as IPv4, clients behind
// a proxy by the address its PROXY header names, and new connections by rate as well as by
// number. And what a login costs.

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "core/address.h"
#include "core/admission.h"
#include "core/login.h"
#include "core/proxy_header.h"
#include "relay/protocol_harness.h"
#include "run_options.h"

namespace velon::relay {
namespace {

using namespace testing;
using namespace std::chrono_literals;


// Follows a client's way in: text becomes an address and the key it is counted under, a PROXY
// header may name another source, and Admission applies caps and rates to those keys. Its admit
// calls return nothing to admit and a DropReason to refuse, so a result that tests true means
// refused. The tests pass the time in as kStart plus an offset, so no waiting is needed. Login
// cost and the command-line options for the limits come last. This helper records a failure for
// text that does not parse and goes on with a default address.
ClientAddress address(std::string_view text) {
  auto parsed = ClientAddress::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(ClientAddress{});
}

// A literal passed here ends at its first zero byte, which is why the binary inputs below are
// written as byte lists.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// An IPv6 subscriber commonly holds a whole /64, so counting single addresses would let one client
// pass for many. text() keeps the full address for display; only the key is shortened.
TEST(ClientAddress, CountsIpv6ByItsSlash64AndMappedAddressesAsIpv4) {
  struct Case {
    const char* text;
    bool ipv4;
    bool loopback;
    std::string shown;
    std::string counted;
  };
  // Loopback is a question for the address, not for its key: ::1 is counted as "::/64", which no
  // longer tells it apart from its neighbours.
  for (const Case& c : std::vector<Case>{
           {"203.0.113.7", true, false, "203.0.113.7", "203.0.113.7"},
           {"::ffff:203.0.113.7", true, false, "203.0.113.7", "203.0.113.7"},
           {"127.0.0.1", true, true, "127.0.0.1", "127.0.0.1"},
           // A dual-stack listener's view of an IPv4 loopback client.
           {"::ffff:127.0.0.1", true, true, "127.0.0.1", "127.0.0.1"},
           {"127.45.0.9", true, true, "127.45.0.9", "127.45.0.9"},
           {"::1", false, true, "::1", "::/64"},
           {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", false, false, "2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
       }) {
    SCOPED_TRACE(c.text);
    ClientAddress a = address(c.text);
    EXPECT_EQ(a.isIpv4(), c.ipv4);
    EXPECT_EQ(a.isLoopback(), c.loopback);
    EXPECT_EQ(a.text(), c.shown);
    EXPECT_EQ(a.keyText(), c.counted);
  }
  // Equal keys are what make two spellings share one count. The last pair differs in the fourth
  // group, 2 against 3, which still lies within the first 64 bits.
  EXPECT_EQ(address("::ffff:10.1.2.3").key(), address("10.1.2.3").key());
  EXPECT_EQ(address("2001:db8:1:2::1").key(), address("2001:db8:1:2:ffff::9").key());
  EXPECT_NE(address("2001:db8:1:2::1").key(), address("2001:db8:1:3::1").key());
  // Neither an interface suffix nor brackets belong to a bare address; brackets appear only where
  // a port follows, as in [::1]:9470.
  EXPECT_FALSE(ClientAddress::parse("2001:db8::1%eth0"));
  EXPECT_FALSE(ClientAddress::parse("[::1]"));
}

TEST(AddressRange, MatchesWhatTheOperatorNamed) {
  auto ranges = parseAddressRanges("127.0.0.1, 10.0.0.0/8,2001:db8::/32");
  ASSERT_TRUE(ranges) << ranges.error().text();
  ASSERT_EQ(ranges->size(), 3u);
  EXPECT_TRUE(inRanges(*ranges, address("127.0.0.1")));
  EXPECT_TRUE(inRanges(*ranges, address("::ffff:127.0.0.1"))) << "as a dual-stack listener sees it";
  EXPECT_FALSE(inRanges(*ranges, address("127.0.0.2")));
  EXPECT_TRUE(inRanges(*ranges, address("10.200.3.4")));
  // /32 fixes the first two groups, 2001:db8, and leaves the rest free, so db9 in the next check
  // falls outside.
  EXPECT_TRUE(inRanges(*ranges, address("2001:db8:ffff::1")));
  EXPECT_FALSE(inRanges(*ranges, address("2001:db9::1")));
  // The prefix may be at most 32 for IPv4 and 128 for IPv6, and it has to be a whole number: an
  // empty one or "8x" is refused rather than read as 0 or 8.
  for (const char* bad : {"10.0.0.0/33", "::/129", "nonsense", "10.0.0.0/", "10.0.0.0/8x"}) {
    EXPECT_FALSE(parseAddressRanges(bad)) << bad;
  }
  EXPECT_TRUE(parseAddressRanges("")->empty());
}

// The parser has three outcomes: an error for bytes that can't become a header, success holding
// nothing while more bytes are needed, and success holding a header with its length.
TEST(ProxyHeader, ReadsVersionsOneAndTwo) {
  // Puts 16 bytes before the body: the 12-byte signature, command, family, and the body's length
  // with the high byte first. A 12-byte IPv4 body thus makes a header of 28 bytes.
  auto v2 = [](std::uint8_t command, std::uint8_t family, std::vector<std::uint8_t> body) {
    std::vector<std::uint8_t> out = {0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a};
    out.push_back(command);
    out.push_back(family);
    out.push_back(static_cast<std::uint8_t>(body.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  // Source address, destination address, source port, destination port: 0x3039 is 12345 and 0x01bb
  // is 443.
  std::vector<std::uint8_t> v4Body = {198, 51, 100, 9, 10, 0, 0, 1, 0x30, 0x39, 0x01, 0xbb};
  // Two 16-byte addresses and two ports. The source is 2001:db8::5, and its port at offset 32 is
  // 0x04d2, or 1234; with the 16 bytes in front the header is 52 long.
  std::vector<std::uint8_t> v6Body(36, 0);
  v6Body[0] = 0x20, v6Body[1] = 0x01, v6Body[2] = 0x0d, v6Body[3] = 0xb8, v6Body[15] = 5, v6Body[32] = 0x04, v6Body[33] = 0xd2;
  // An extension of type, two-byte length and three bytes adds 6, so the length becomes 16 + 12 +
  // 6 = 34. It has to cover the extension, or those bytes would be taken for the client's first
  // data.
  std::vector<std::uint8_t> withTlvs = v4Body;
  withTlvs.insert(withTlvs.end(), {0x02, 0x00, 0x03, 'a', 'b', 'c'});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> input;
    bool ok;
    std::size_t length;  // 0: more bytes needed
    std::string source;  // empty: the proxy's own connection
    std::uint16_t port;
  };
  std::string line = "PROXY TCP4 198.51.100.9 10.0.0.1 12345 443\r\n";
  std::string line6 = "PROXY TCP6 2001:db8::5 2001:db8::1 1234 443\r\n";
  std::string unknown = "PROXY UNKNOWN ff ee\r\n";
  // Twenty bytes hold the full 16-byte start, which announces 12 more, but only 4 of those:
  // incomplete, not wrong.
  std::vector<std::uint8_t> v2Part = v2(0x21, 0x11, v4Body);
  v2Part.resize(20);
  // The first row has two bytes of the client's own data behind the line, which the length must
  // leave out. Port 65536 is one more than 16 bits hold. The row without a line end is 131 bytes,
  // beyond what a version 1 line may take, so it is refused instead of waited on. The 4000-byte
  // body is all there and still refused, for its size.
  for (const Case& c : std::vector<Case>{
           {"v1 IPv4", bytes(line + "\x16\x03"), true, line.size(), "198.51.100.9", 12345},
           {"v1 IPv6", bytes(line6), true, line6.size(), "2001:db8::5", 1234},
           {"v1 unknown", bytes(unknown), true, unknown.size(), "", 0},
           {"v1 in part", bytes("PROXY TCP4 198.51"), true, 0, "", 0},
           {"v1 a start only", bytes("PRO"), true, 0, "", 0},
           {"v1 bad family", bytes("PROXY TCP4 2001:db8::5 10.0.0.1 1 2\r\n"), false, 0, "", 0},
           {"v1 bad port", bytes("PROXY TCP4 198.51.100.9 10.0.0.1 65536 443\r\n"), false, 0, "", 0},
           {"v1 words missing", bytes("PROXY TCP4 198.51.100.9\r\n"), false, 0, "", 0},
           {"v1 no line end", bytes("PROXY TCP4 " + std::string(120, '1')), false, 0, "", 0},
           {"v2 IPv4", v2(0x21, 0x11, v4Body), true, 28, "198.51.100.9", 12345},
           {"v2 IPv4 with extensions", v2(0x21, 0x11, withTlvs), true, 34, "198.51.100.9", 12345},
           {"v2 IPv6", v2(0x21, 0x21, v6Body), true, 52, "2001:db8::5", 1234},
           {"v2 local", v2(0x20, 0x00, {}), true, 16, "", 0},
           {"v2 unspecified family", v2(0x21, 0x00, {1, 2, 3}), true, 19, "", 0},
           {"v2 in part", v2Part, true, 0, "", 0},
           {"v2 short for IPv4", v2(0x21, 0x11, {1, 2, 3}), false, 0, "", 0},
           {"v2 version 3", v2(0x31, 0x11, v4Body), false, 0, "", 0},
           {"v2 unknown command", v2(0x22, 0x11, v4Body), false, 0, "", 0},
           {"v2 too long", v2(0x21, 0x11, std::vector<std::uint8_t>(4000, 0)), false, 0, "", 0},
           {"a TLS hello", {0x16, 0x03, 0x01, 0x02, 0x00}, false, 0, "", 0},
           {"an HTTP request", bytes("GET / HTTP/1.1\r\n\r\n"), false, 0, "", 0},
       }) {
    SCOPED_TRACE(c.name);
    auto header = parseProxyHeader(c.input);
    ASSERT_EQ(header.has_value(), c.ok);
    if (!c.ok) continue;
    // A length of 0 in the table means the parser wants more input, so there is no header to look
    // into.
    if (c.length == 0) {
      EXPECT_FALSE(*header);
      continue;
    }
    ASSERT_TRUE(*header);
    EXPECT_EQ((*header)->length, c.length);
    EXPECT_EQ((*header)->source ? (*header)->source->text() : "", c.source);
    EXPECT_EQ((*header)->sourcePort, c.port);
  }
}

TEST(Admission, CountsAnIpv6SubscriberOnceForItsWholeSlash64) {
  RelayLimits limits;
  limits.maxClientsPerAddress = 4;
  // A rate of 0 sets no limit, which leaves the cap of 4 to decide.
  limits.connectionsPerSecondPerAddress = 0;
  Admission admission(limits, kStart);
  int admitted = 0;
  for (int i = 0; i < 100; ++i) {
    char text[64];
    // Hexadecimal, so the loop runs from ::1 to ::64, a hundred addresses in one /64.
    std::snprintf(text, sizeof text, "2001:db8:1:2::%x", i + 1);
    if (!admission.admitAddress(address(text).key(), kStart)) ++admitted;
  }
  EXPECT_EQ(admitted, 4);
  EXPECT_EQ(admission.admitAddress(address("2001:db8:1:3::1").key(), kStart), std::nullopt) << "the next /64";
  // Four places are filled under the mapped spelling, and the plain spelling of the same address
  // then finds them taken.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(admission.admitAddress(address("::ffff:192.0.2.1").key(), kStart), std::nullopt);
  EXPECT_EQ(admission.admitAddress(address("192.0.2.1").key(), kStart), DropReason::TooManyFromAddress);
  // ::63 was itself among those refused, but a release works on the key: it frees one of the four
  // places of the /64, and ::99 takes it.
  admission.releaseAddress(address("2001:db8:1:2::63").key());
  EXPECT_EQ(admission.admitAddress(address("2001:db8:1:2::99").key(), kStart), std::nullopt);
}

// Two instances keep the causes apart: the first has caps and no rates, the second has rates and
// caps too high to matter.
TEST(Admission, RefusesAtTheCapsAndAboveTheRates) {
  RelayLimits limits;
  limits.maxClients = 3;
  limits.maxClientsPerAddress = 2;
  limits.connectionsPerSecond = 0;
  limits.connectionsPerSecondPerAddress = 0;
  Admission caps(limits, kStart);
  auto one = address("10.0.0.1").key(), two = address("10.0.0.2").key();
  EXPECT_EQ(caps.admitAddress(one, kStart), std::nullopt);
  EXPECT_EQ(caps.admitAddress(one, kStart), std::nullopt);
  EXPECT_EQ(caps.admitAddress(one, kStart), DropReason::TooManyFromAddress);
  EXPECT_EQ(caps.admitAddress(two, kStart), std::nullopt);
  // Connections are counted apart from addresses: three addresses were admitted above, and all
  // three places of maxClients are still free here.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(caps.admitConnection(kStart), std::nullopt);
  EXPECT_EQ(caps.admitConnection(kStart), DropReason::TooManyClients);
  caps.releaseConnection();
  EXPECT_EQ(caps.admitConnection(kStart), std::nullopt);
  EXPECT_EQ(caps.connections(), 3u);

  limits.maxClients = 1'000'000;
  limits.maxClientsPerAddress = 1'000'000;
  limits.connectionsPerSecondPerAddress = 10;
  limits.connectionsBurstPerAddress = 20;
  limits.connectionsPerSecond = 100;
  limits.connectionsBurst = 50;  // below the rate: the rate's worth is the burst
  Admission rates(limits, kStart);
  // Tries the given number of times and counts the admissions; a DropReason tests true and adds 0.
  auto count = [&](int times, auto admit) {
    int admitted = 0;
    for (int i = 0; i < times; ++i) admitted += admit() ? 0 : 1;
    return admitted;
  };
  EXPECT_EQ(count(30, [&] { return rates.admitAddress(one, kStart); }), 20) << "the burst";
  EXPECT_EQ(rates.admitAddress(one, kStart), DropReason::ConnectionRateFromAddress);
  EXPECT_EQ(rates.admitAddress(two, kStart), std::nullopt) << "another address has its own bucket";
  // The bucket was empty, and one second at 10 a second puts back 10, so 10 of the 30 get in.
  EXPECT_EQ(count(30, [&] { return rates.admitAddress(one, kStart + 1s); }), 10) << "a second's worth";
  // The burst of 50 is raised to the rate's 100, so 100 of the 200 pass at one instant.
  EXPECT_EQ(count(200, [&] { return rates.admitConnection(kStart); }), 100);
  EXPECT_EQ(rates.admitConnection(kStart), DropReason::ConnectionRate);
  // Half a second at 100 a second brings back 50. The refused tries before must cost nothing, or
  // fewer would pass.
  EXPECT_EQ(count(200, [&] { return rates.admitConnection(kStart + 500ms); }), 50);
}

// Each address is released right after it is tried, so what could pile up is the rate table, not
// the counts.
TEST(Admission, TracksTheRatesOfABoundedNumberOfAddresses) {
  RelayLimits limits;
  limits.connectionsPerSecondPerAddress = 1;
  limits.connectionsBurstPerAddress = 1;
  Admission admission(limits, kStart);
  // All at the same instant and with a burst of 1, so no spent bucket refills while the table
  // grows past its bound.
  for (std::uint32_t i = 0; i < kMaxRateEntries + 1000; ++i) {
    // The counter fills the last three octets, so the addresses differ: 258 gives 10.0.1.2.
    std::array<std::uint8_t, 4> v4 = {10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                                      static_cast<std::uint8_t>(i)};
    auto key = ClientAddress::ipv4(v4).key();
    (void)admission.admitAddress(key, kStart);
    admission.releaseAddress(key);
  }
  EXPECT_LE(admission.rateEntries(), kMaxRateEntries);
  // Long after, every bucket is full again and the table makes room.
  auto late = ClientAddress::ipv4({11, 0, 0, 1}).key();
  EXPECT_EQ(admission.admitAddress(late, kStart + 1h), std::nullopt);
  // A full bucket tells no more than a new one, so dropping it loses nothing. At one a second with
  // a burst of 1, each is full after a second, long before the hour is over.
  EXPECT_LT(admission.rateEntries(), 10u);
}

// Shared by countingX25519 and the login test, which sets it to zero before it counts.
std::atomic<int> multiplications{0};

// Does the real multiplication as well, so the login it counts can still succeed.
Result<tunnelnet::Key32> countingX25519(const tunnelnet::Key32& scalar, const tunnelnet::Key32& point) {
  ++multiplications;
  return tunnelnet::x25519(scalar, point);
}

TEST(Login, ComputesTheBoxKeyOnce) {
  RelayIdentity identity = testIdentity();
  identity.x25519 = &countingX25519;
  Hub hub(identity, {}, {}, kStart);
  Shard shard(hub, 0);
  multiplications = 0;
  // The counting function sits on the relay's identity, so the client's own key work does not show
  // in the count.
  auto peer = connectPeer(shard, kStart);
  EXPECT_EQ(peer->eventsOf<tunnelnet::derp::LoggedIn>().size(), 1u);
  EXPECT_EQ(multiplications, 1) << "one X25519 for both boxes of the login";

  auto info = *tunnelnet::derp::sealClientInfo(peer->key, identity.publicKey, "{}");
  std::vector<std::uint8_t> forged = info;
  // One flipped bit in the sealed part must be enough for the box to fail to open.
  forged.back() ^= 1;
  EXPECT_FALSE(acceptLogin(forged, identity, "{}"));
  std::vector<std::uint8_t> otherKey = info;
  // The message starts with the client's public key, so this changes who the box claims to be
  // from.
  otherKey[0] ^= 1;
  EXPECT_FALSE(acceptLogin(otherKey, identity, "{}")) << "the box names its sender";
  // The third argument is what the relay tells the client: it comes back sealed in serverInfo, and
  // the client's key opens it to the same text.
  auto accepted = acceptLogin(info, identity, R"({"version":2})");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->clientKey, peer->key.publicKey());
  EXPECT_EQ(*tunnelnet::derp::openServerInfo(accepted->serverInfo, peer->key, identity.publicKey), R"({"version":2})");
}

}  // namespace
}  // namespace velon::relay

namespace velon::relay {
namespace {

TEST(RunOptions, ReadTheNewLimitsAndRefuseBadOnes) {
  std::ostringstream usage;
  auto options = parseRunOptions({"--hostname", "r", "--threads", "3", "--memory-budget-bytes", "1048576",
                                  "--proxy-protocol-from", "127.0.0.1,10.0.0.0/8", "--metrics-listen", "[::1]:9470",
                                  "--connections-per-second", "0", "--connections-burst-per-address", "5"},
                                 usage, "run");
  ASSERT_TRUE(options) << options.error().text();
  EXPECT_EQ(options->server.threads, 3u);
  EXPECT_EQ(options->server.limits.memoryBudgetBytes, 1048576u);
  EXPECT_EQ(options->server.proxies.size(), 2u);
  EXPECT_EQ(options->server.metricsListen, "[::1]:9470");
  // Zero is a valid setting and is kept as given, while -5 is refused below.
  EXPECT_EQ(options->server.limits.connectionsPerSecond, 0u);
  EXPECT_EQ(options->server.limits.connectionsBurstPerAddress, 5u);
  auto defaults = parseRunOptions({"--hostname", "r"}, usage, "run");
  ASSERT_TRUE(defaults);
  // 256 MiB.
  EXPECT_EQ(defaults->server.limits.memoryBudgetBytes, 268435456u);
  EXPECT_EQ(defaults->server.threads, 0u) << "the cores it may run on";
  EXPECT_EQ(defaults->server.metricsListen, "127.0.0.1:9470");
  for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
           {"--memory-budget-bytes", "1000"}, {"--threads", "-1"}, {"--proxy-protocol-from", "10.0.0.0/40"},
           {"--connections-per-second", "-5"}}) {
    // The host name goes in front so that the bad option is the only thing left to refuse. It also
    // moves that option's name to bad[2], which the message prints.
    bad.insert(bad.begin(), {"--hostname", "r"});
    EXPECT_FALSE(parseRunOptions(bad, usage, "run")) << bad[2];
  }
}

}  // namespace
}  // namespace velon::relay
