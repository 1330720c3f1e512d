/*
 * Pins the texts of the LAN protocol: command names, the scan request and its answer, power
 * commands and the normal form of MAC addresses. The decoders are lenient about the case of member
 * names and about unknown members, but strict about value types and JSON syntax. All of it works
 * on strings, without a socket.
 */
#include "companion/lan_protocol.h"

#include <gtest/gtest.h>

#include "platform/interfaces.h"

namespace velon::companion {
namespace {

TEST(CommandString, KnownCodesAndOthers) {
  EXPECT_EQ(String(Command::Shutdown), "shutdown");
  EXPECT_EQ(String(Command::Restart), "restart");
  EXPECT_EQ(String(Command::Sleep), "sleep");
  EXPECT_EQ(String(Command::Lock), "lock");
  // A number without a named command still gets a text, so an unknown code can be logged.
  EXPECT_EQ(String(static_cast<Command>(7)), "command 7");
  EXPECT_EQ(String(static_cast<Command>(-1)), "command -1");
}

TEST(DecodeScanRequest, ValuesAndFailures) {
  EXPECT_EQ(decodeScanRequest(R"({"Request":0})"), 0);
  EXPECT_EQ(decodeScanRequest("{}"), 0);
  EXPECT_EQ(decodeScanRequest(R"({"request":1})"), 1);
  EXPECT_EQ(decodeScanRequest(R"({"Other":"x","REQUEST":0})" "\n"), 0);
  EXPECT_EQ(decodeScanRequest("null"), 0);
  // The bare 0 is valid JSON but not an object, so it fails, whereas null above counts as an
  // object with nothing set.
  for (const char* bad : {"", R"({"Request":0)", R"({"Request":"0"})", R"({"Request":0.5})", "[0]", "0"}) {
    EXPECT_FALSE(decodeScanRequest(bad)) << bad;
  }
}

TEST(EncodeAdapter, CompactInOrderWithLineFeed) {
  Adapter a{"den-pc", "AA:BB:CC:00:11:22", "192.168.1.7", "255.255.255.0"};
  EXPECT_EQ(encodeAdapter(a),
            R"({"DeviceName":"den-pc","MacAddress":"AA:BB:CC:00:11:22","IpAddress":"192.168.1.7",)"
            R"("SubnetMask":"255.255.255.0"})" "\n");
}

TEST(DecodePowerCommand, LenientReading) {
  auto c = decodePowerCommand(R"({"macaddress":"aa-bb-cc-00-11-22","COMMAND":3,"extra":[1]})");
  ASSERT_TRUE(c);
  // The address stays as it was sent; bringing it to one form is left to normalizeMAC.
  EXPECT_EQ(c->macAddress, "aa-bb-cc-00-11-22");
  EXPECT_EQ(c->command, Command::Lock);
  auto big = decodePowerCommand(R"({"MacAddress":"x","Command":-12})");
  ASSERT_TRUE(big);
  // Decoding does not check the code's range: -12 comes through intact, so the caller has to
  // handle unknown commands.
  EXPECT_EQ(String(big->command), "command -12");
  for (const char* bad : {R"({"MacAddress":5,"Command":0})", R"({"MacAddress":"x","Command":"0"})",
                          R"({"MacAddress":"x")", "[]"}) {
    EXPECT_FALSE(decodePowerCommand(bad)) << bad;
  }
  // No line feed ends this message, unlike the adapter answer.
  EXPECT_EQ(encodePowerCommand({"AA:BB", Command::Sleep}), R"({"MacAddress":"AA:BB","Command":2})");
}

TEST(NormalizeMAC, SeparatorsAndCase) {
  EXPECT_EQ(normalizeMAC("aa-bb-cc-00-11-22"), "AA:BB:CC:00:11:22");
  EXPECT_EQ(normalizeMAC("AA:bb:CC:00:11:22"), "AA:BB:CC:00:11:22");
  // Dots stay and only the letters change, so this grouping never equals the colon form of the
  // same address.
  EXPECT_EQ(normalizeMAC("aabb.cc00.1122"), "AABB.CC00.1122");
  EXPECT_EQ(normalizeMAC(platform::formatHardwareAddress({0xaa, 0x0b, 0xc0})), "AA:0B:C0");
  EXPECT_EQ(normalizeMAC(platform::formatHardwareAddress({})), "");
}

}  // namespace
}  // namespace velon::companion
