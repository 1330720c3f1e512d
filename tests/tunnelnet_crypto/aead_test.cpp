/*
 * Checks the AEAD wrappers, the HChaCha20 core and the TAI64N timestamp against fixed byte
 * strings. The ChaCha and XChaCha tests seal one shared message with one shared aad, compare the
 * hex, open the result again and then expect a refusal once a key, nonce, aad or sealed byte
 * differs. Both the one-shot functions and a reusable ChaChaPoly object are covered; the object
 * writes into buffers that the caller has already sized.
 */
#include "tunnelnet/crypto/aead.h"

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "tunnelnet/crypto/cores.h"
#include "tunnelnet/crypto/tai64n.h"
#include "tunnelnet_crypto/hex.h"

namespace velon::tunnelnet::crypto {
namespace {

using testing::hexArray;
using testing::hexBytes;
using testing::textBytes;

// Builds the consecutive-byte keys of the published vectors: rangeKey(0x80) is 80, 81, up to 9f.
Key32 rangeKey(std::uint8_t first) {
  Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
  return k;
}

const std::vector<std::uint8_t> kSunscreen = textBytes(
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.");
const std::vector<std::uint8_t> kAad = hexBytes("50515253c0c1c2c3c4c5c6c7");

TEST(ChaChaPoly, MatchesRfc8439Section2_8_2) {
  const AeadNonce nonce = hexArray<12>("070000004041424344454647");
  // The first three literals are the 114 bytes of ciphertext, as long as the message; the last is
  // the 16-byte tag that sealing appends.
  const std::string expected =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
      "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
      "3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
  auto sealed = chachaPolySeal(rangeKey(0x80), nonce, kSunscreen, kAad);
  ASSERT_TRUE(sealed) << sealed.error().text();
  EXPECT_EQ(toHex(*sealed), expected);
  auto opened = chachaPolyOpen(rangeKey(0x80), nonce, *sealed, kAad);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(*opened, kSunscreen);
}

TEST(ChaChaPoly, ReusedKeyObjectSealsEachMessageAfresh) {
  auto aead = ChaChaPoly::create(rangeKey(0x80)).value();
  // The output must have room for the message plus the tag, while open() below gets a buffer of
  // the message size alone.
  std::vector<std::uint8_t> first(kSunscreen.size() + kAeadTagSize), second(first.size());
  ASSERT_TRUE(aead.seal(counterNonce(7), kSunscreen, kAad, first));
  // The same nonce is repeated on purpose: equal output shows that the first call left nothing
  // behind in the object that changes the second. Real traffic must not reuse a nonce under one
  // key.
  ASSERT_TRUE(aead.seal(counterNonce(7), kSunscreen, kAad, second));
  EXPECT_EQ(first, second);
  std::vector<std::uint8_t> plain(kSunscreen.size());
  ASSERT_TRUE(aead.open(counterNonce(7), first, kAad, plain));
  EXPECT_EQ(plain, kSunscreen);
  // An empty message (a keepalive) is just the tag.
  std::vector<std::uint8_t> tagOnly(kAeadTagSize);
  ASSERT_TRUE(aead.seal(counterNonce(8), {}, {}, tagOnly));
  std::vector<std::uint8_t> none;
  EXPECT_TRUE(aead.open(counterNonce(8), tagOnly, {}, none));
  EXPECT_FALSE(aead.open(counterNonce(9), tagOnly, {}, none));
}

TEST(ChaChaPoly, OpenRefusesAnyChange) {
  const AeadNonce nonce = counterNonce(1);
  auto sealed = chachaPolySeal(rangeKey(0), nonce, kSunscreen, kAad).value();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> sealed;
    AeadNonce nonce;
    std::vector<std::uint8_t> aad;
  };
  // Works on a copy, so each case differs from the valid message in one place.
  auto flipped = [&](std::size_t i) {
    auto s = sealed;
    s[i] ^= 0x80;
    return s;
  };
  auto aadFlipped = kAad;
  aadFlipped[0] ^= 1;
  // The sizes matter here: "truncated" loses one tag byte, and "too short" has 15 bytes, one less
  // than a tag, so it cannot even be split into ciphertext and tag.
  const Case cases[] = {
      {"first byte", flipped(0), nonce, kAad},
      {"tag byte", flipped(sealed.size() - 1), nonce, kAad},
      {"truncated", std::vector<std::uint8_t>(sealed.begin(), sealed.end() - 1), nonce, kAad},
      {"too short", std::vector<std::uint8_t>(15), nonce, kAad},
      {"other counter", sealed, counterNonce(2), kAad},
      {"other aad", sealed, nonce, aadFlipped},
      {"missing aad", sealed, nonce, {}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(chachaPolyOpen(rangeKey(0), c.nonce, c.sealed, c.aad)) << c.name;
  }
  EXPECT_FALSE(chachaPolyOpen(rangeKey(1), nonce, sealed, kAad)) << "other key";
}

TEST(ChaChaPoly, CounterNonceIsFourZerosThenLittleEndianCounter) {
  EXPECT_EQ(toHex(counterNonce(0x0102030405060708)), "000000000807060504030201");
}

TEST(HChaCha20, MatchesXChaChaDraftSection2_2_1) {
  auto input = hexArray<16>("000000090000004a0000000031415927");
  EXPECT_EQ(toHex(hchacha20(rangeKey(0), input)),
            "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

TEST(XChaChaPoly, MatchesXChaChaDraftSectionA_3) {
  const XAeadNonce nonce = hexArray<24>("404142434445464748494a4b4c4d4e4f5051525354555657");
  const std::string expected =
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39"
      "ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
      "21f9664c97637da9768812f615c68b13b52e"
      "c0875924c1c7987947deafd8780acf49";
  auto sealed = xchachaPolySeal(rangeKey(0x80), nonce, kSunscreen, kAad);
  ASSERT_TRUE(sealed) << sealed.error().text();
  EXPECT_EQ(toHex(*sealed), expected);
  EXPECT_EQ(xchachaPolyOpen(rangeKey(0x80), nonce, *sealed, kAad).value(), kSunscreen);
  auto tampered = *sealed;
  tampered[3] ^= 1;
  EXPECT_FALSE(xchachaPolyOpen(rangeKey(0x80), nonce, tampered, kAad));
  XAeadNonce otherNonce = nonce;
  otherNonce[2] ^= 1;  // a byte that only enters through the HChaCha20 subkey
  EXPECT_FALSE(xchachaPolyOpen(rangeKey(0x80), otherNonce, *sealed, kAad));
}

TEST(Tai64n, EncodesLabelAndNanosecondsBigEndianAndOrdersByTime) {
  using namespace std::chrono;
  system_clock::time_point epoch{};
  EXPECT_EQ(toHex(tai64n(epoch)), "400000000000000a00000000");
  // The sum has the finer of the two durations, so auto keeps whole nanoseconds even where the
  // system clock ticks more coarsely.
  auto later = epoch + seconds(1'700'000'000) + nanoseconds(500'000'001);
  // 1700000000 + 10 = 0x6553f10a; 500000001 = 0x1dcd6501.
  EXPECT_EQ(toHex(tai64n(later)), "400000006553f10a1dcd6501");
  // Arrays compare byte by byte from the front, which matches time order because both fields are
  // big-endian with the seconds first.
  EXPECT_LT(tai64n(later), tai64n(later + nanoseconds(1)));
  // Exercises the carry: 500000001 + 999999999 ns makes one more second and 500000000 ns, which is
  // 1 ns before the time on the right.
  EXPECT_LT(tai64n(later + nanoseconds(999'999'999)), tai64n(later + seconds(1)));
}

}  // namespace
}  // namespace velon::tunnelnet::crypto
