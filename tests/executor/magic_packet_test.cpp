/*
 * Checks the wake packet built from a MAC text: six 0xff bytes, then the address 16 times, 6 + 16
 * * 6 = 102 bytes. Parsing and building refuse different things, since parseHardwareAddress also
 * takes longer addresses, which MagicPacket then turns down with its own message.
 */
#include "executor/magic_packet.h"

#include <gtest/gtest.h>

namespace velon::executor {
namespace {

TEST(MagicPacket, EverySixByteFormGivesTheSamePacket) {
  std::vector<std::uint8_t> expected(6, 0xff);
  for (int i = 0; i < 16; ++i) expected.insert(expected.end(), {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff});
  for (const char* mac : {"aa-bb-cc-dd-ee-ff", "AA:BB:CC:DD:EE:FF", "aabb.ccdd.eeff", "aA:bB:Cc:dD:eE:Ff"}) {
    auto packet = MagicPacket(mac);
    ASSERT_TRUE(packet) << mac << ": " << packet.error().text();
    EXPECT_EQ(packet->size(), kMagicPacketSize);
    EXPECT_EQ(*packet, expected) << mac;
  }
}

TEST(MagicPacket, LongerHardwareAddressesParseButAreRefused) {
  const char* eui64 = "02:00:5e:10:00:00:00:01";
  const char* dottedEui64 = "0200.5e10.0000.0001";
  const char* ipoib = "00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01";
  for (const char* mac : {eui64, dottedEui64, ipoib}) {
    // Parsing must succeed first, which shows that the refusal below is about length and not
    // syntax.
    ASSERT_TRUE(parseHardwareAddress(mac)) << mac;
    auto packet = MagicPacket(mac);
    ASSERT_FALSE(packet);
    EXPECT_EQ(packet.error().text(), "MAC address must contain 6 bytes");
  }
  EXPECT_EQ(parseHardwareAddress(ipoib)->size(), 20u);
}

TEST(MagicPacket, TextsThatDoNotParse) {
  // Besides bad digits and separators, this covers byte counts that are no known address length:
  // 5, 7 and 10.
  for (const char* mac : {"", "aa:bb:cc:dd:ee", "aa:bb:cc:dd:ee:fg", "aa:bb-cc:dd:ee:ff",
                          "aabbccddeeff", "aa:bb:cc:dd:ee:ff:", "aab.bccd.deeff", "aa:bb:cc:dd:ee:ff:00",
                          "aabb.ccdd.eeff.0011.2233", " aa:bb:cc:dd:ee:ff"}) {
    auto packet = MagicPacket(mac);
    ASSERT_FALSE(packet) << mac;
    EXPECT_TRUE(packet.error().text().starts_with("invalid MAC address: ")) << packet.error().text();
    // The underlying parse error stays attached as the cause.
    ASSERT_NE(packet.error().cause(), nullptr);
  }
}

}  // namespace
}  // namespace velon::executor
