/*
 * Pins the BLAKE2s hash, its keyed MAC, HMAC over it and the key derivation built on that HMAC to
 * known hex digests. The calls return a result that is tested or unwrapped before its bytes are
 * compared, so a refused argument and a wrong digest fail in different places. The tests share no
 * state. The self-test generates its own inputs, while the others use short texts and counting
 * bytes, and one test covers the sizes that have to be refused.
 */
#include "tunnelnet/crypto/blake2s.h"

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "tunnelnet/crypto/kdf.h"
#include "tunnelnet_crypto/hex.h"

namespace velon::tunnelnet::crypto {
namespace {

using testing::hexArray;
using testing::textBytes;

TEST(Blake2s, AbcMatchesRfc7693AppendixB) {
  auto abc = textBytes("abc");
  auto digest = blake2s256({abc});
  ASSERT_TRUE(digest);
  EXPECT_EQ(toHex(*digest), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // Parts hash as their concatenation.
  auto a = textBytes("a"), bc = textBytes("bc");
  // The empty middle part must add nothing: "a", "" and "bc" have to give the digest of "abc",
  // with no length or separator mixed in between parts.
  EXPECT_EQ(blake2s256({a, {}, bc}).value(), *digest);
}

// RFC 7693 Appendix E: plain and keyed digests of every size over inputs of several lengths,
// folded into one grand hash.
std::vector<std::uint8_t> selftestSequence(std::size_t length, std::uint32_t seed) {
  std::uint32_t a = 0xDEAD4BAD * seed;
  std::uint32_t b = 1;
  std::vector<std::uint8_t> out(length);
  for (auto& byte : out) {
    std::uint32_t t = a + b;
    a = b;
    b = t;
    byte = static_cast<std::uint8_t>(t >> 24);
  }
  return out;
}

TEST(Blake2s, SelfTestMatchesRfc7693AppendixE) {
  std::vector<std::uint8_t> folded;
  for (std::size_t outLength : {16, 20, 28, 32}) {
    for (std::size_t inLength : {0, 3, 64, 65, 255, 1024}) {
      // The length doubles as the seed, so inputs of different lengths also differ in content.
      // Length 0 gives an empty input, which must still hash.
      auto input = selftestSequence(inLength, static_cast<std::uint32_t>(inLength));
      auto plain = blake2s(outLength, {}, {input});
      ASSERT_TRUE(plain) << plain.error().text();
      // The final hash covers the digests in this order: by output size, then input length, plain
      // before keyed. That is 6 * 2 * (16 + 20 + 28 + 32) = 1152 bytes, and swapping any two steps
      // changes the result.
      folded.insert(folded.end(), plain->begin(), plain->end());
      // The key is as long as the digest, so keys of 16, 20, 28 and 32 bytes are covered too.
      auto key = selftestSequence(outLength, static_cast<std::uint32_t>(outLength));
      auto keyed = blake2s(outLength, key, {input});
      ASSERT_TRUE(keyed) << keyed.error().text();
      folded.insert(folded.end(), keyed->begin(), keyed->end());
    }
  }
  EXPECT_EQ(toHex(blake2s256({folded}).value()),
            "6a411f08ce25adcdfb02aba641451cec53c598b24f4fc787fbdc88797f4c1dfe");
}

TEST(Blake2s, RefusesUnsupportedSizes) {
  auto data = textBytes("x");
  // One byte above the 32-byte key limit of BLAKE2s.
  std::vector<std::uint8_t> longKey(33, 1);
  EXPECT_FALSE(blake2s(0, {}, {data}));
  // 24 lies within the range BLAKE2s itself permits, yet it must be refused: the function takes
  // particular sizes, not everything up to 32.
  EXPECT_FALSE(blake2s(24, {}, {data}));
  EXPECT_FALSE(blake2s(33, {}, {data}));
  EXPECT_FALSE(blake2s(32, longKey, {data}));
  // A MAC needs a key, so an empty one is an error here, whereas blake2s takes an empty key as a
  // request for the plain hash.
  EXPECT_FALSE(blake2sMac({}, {data}));
}

// The keyed and HMAC values below come from CPython's hashlib.blake2s and hmac modules, an
// independent implementation; RFC 7693 publishes no keyed 16-byte or HMAC vector.
TEST(Blake2s, KeyedMacAndHmacMatchAnIndependentImplementation) {
  Key32 key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  auto fox = textBytes("The quick brown fox jumps over the lazy dog");
  EXPECT_EQ(toHex(blake2sMac(key, {fox}).value()), "4e2219ec6d234a478e4ace91429bbce4");
  EXPECT_EQ(toHex(hmacBlake2s(key, {fox}).value()),
            "f4660dee21c6a48e2a3d695ceedc26693e37b64b5ac5227476578517ee87fe6d");
  // A key longer than the 64-byte block is hashed first.
  std::vector<std::uint8_t> longKey(100);
  for (std::size_t i = 0; i < longKey.size(); ++i) longKey[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(toHex(hmacBlake2s(longKey, {fox}).value()),
            "62bc55ee982e83e9f80ff756c037bac835c4201c91817685b52396da1482a6e4");
}

TEST(Kdf, MatchesHkdfOnHmacBlake2s) {
  // Chaining key = HASH("Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s"), the handshake's first value.
  auto construction = textBytes("Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s");
  Key32 chainingKey = blake2s256({construction}).value();
  EXPECT_EQ(toHex(chainingKey), "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
  Key32 input{};
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i);

  auto three = kdf3(chainingKey, input);
  ASSERT_TRUE(three);
  EXPECT_EQ(toHex((*three)[0]), "6ff66e10ab4a55ac8144a867fcd9f8ee64d4bd6239223338cb3437cf085ab031");
  EXPECT_EQ(toHex((*three)[1]), "203b22d63d63e35cebb9e40210cf8c1d7f90879428a4c766cda9ef34bb299398");
  EXPECT_EQ(toHex((*three)[2]), "35a7b2fc3e4f59db341dbe588e3b75897980c463d5bbb855f8ed8134ff40133a");
  // HKDF makes each output from the one before it and a counter, so asking for fewer outputs must
  // give the same leading values. This ties kdf1 and kdf2 to the vectors already checked for kdf3.
  EXPECT_EQ(kdf1(chainingKey, input).value(), (*three)[0]);
  auto two = kdf2(chainingKey, input).value();
  EXPECT_EQ(two[0], (*three)[0]);
  EXPECT_EQ(two[1], (*three)[1]);

  // The empty input derives the transport keys.
  auto transport = kdf2(chainingKey, {}).value();
  EXPECT_EQ(toHex(transport[0]), "bd968725a9177942a8c2e4253d1dde31cf7b19ec001b4a3a3d141cd9d998d3ba");
  EXPECT_EQ(toHex(transport[1]), "aab5462b323780fa615bf80ffe469510239ff361575a663968e686a7ae41d693");
}

}  // namespace
}  // namespace velon::tunnelnet::crypto
