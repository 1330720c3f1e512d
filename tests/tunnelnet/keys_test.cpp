/*
 * Checks X25519 agreement, the text forms of keys and the tunnel address derived from a public
 * key. A published vector pins the curve results, generated keys go out through text() and back
 * through the parsers, and the address is worked out a second time from sha256. Refusals show as
 * results that convert to false.
 */
#include "tunnelnet/keys/keys.h"

#include <gtest/gtest.h>

#include "base/sha256.h"

namespace velon::tunnelnet {
namespace {

// Needs at least 64 hex digits, two for each byte; std::stoi throws on a pair that does not start
// with a hex digit.
Key32 fromHex(std::string_view hex) {
  Key32 k{};
  for (size_t i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return k;
}

TEST(Keys, X25519MatchesRfc7748) {
  // RFC 7748 section 6.1.
  auto alicePriv = fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto bobPub = fromHex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  NodePrivateKey alice{alicePriv};
  EXPECT_EQ(toHex(alice.publicKey().bytes),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  auto shared = x25519(alicePriv, bobPub);
  ASSERT_TRUE(shared);
  EXPECT_EQ(toHex(*shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_FALSE(x25519(alicePriv, Key32{}));  // low-order point
}

TEST(Keys, TextFormsRoundTripAndRejectBadInput) {
  auto priv = generateNodePrivateKey().value();
  EXPECT_EQ(priv.bytes[0] & 7, 0);
  EXPECT_EQ(priv.bytes[31] & 0xC0, 0x40);
  EXPECT_EQ(parseNodePrivateKey(priv.text()).value(), priv);
  auto pub = priv.publicKey();
  EXPECT_EQ(parseNodePublicKey(pub.text()).value(), pub);
  auto psk = generatePresharedKey().value();
  EXPECT_EQ(psk.text().size(), 68u);
  EXPECT_EQ(parsePresharedKey(psk.text()).value(), psk);

  std::string upper = pub.text();
  // Starts at 8, the length of "nodekey:", because the digits may be upper case but the prefix may
  // not.
  for (size_t i = 8; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  EXPECT_EQ(parseNodePublicKey(upper).value(), pub);

  const std::string hex64(64, 'a');
  for (std::string bad : {std::string("nodekey:") + hex64.substr(1), std::string("nodekey:") + hex64 + "a",
                          std::string("NODEKEY:") + hex64, std::string("privkey:") + hex64,
                          std::string("nodekey:") + hex64.substr(1) + "g", std::string()}) {
    EXPECT_FALSE(parseNodePublicKey(bad)) << bad;
  }
}

TEST(Keys, TunnelAddressFollowsTheDerivation) {
  NodePublicKey key{};
  uint32_t a = tunnelAddressFor(key);
  EXPECT_EQ(a >> 22, (100u << 2) | 1u);  // inside 100.64.0.0/10
  std::string input = "velon tunnel address v1" + std::string(32, '\0');
  auto d = sha256(input);
  uint32_t head = uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3];
  // The top 22 bits of the digest fill the host part of the /10. They reach 0x3FFFFF at most, so
  // the sum cannot carry into the prefix bits checked above.
  EXPECT_EQ(a, 0x64400000u + (head >> 10));
  EXPECT_EQ(parseIpv4(ipv4Text(a)).value(), a);
  for (const char* bad : {"1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "a.b.c.d", "1..2.3", ""}) {
    EXPECT_FALSE(parseIpv4(bad)) << bad;
  }
}

}  // namespace
}  // namespace velon::tunnelnet
