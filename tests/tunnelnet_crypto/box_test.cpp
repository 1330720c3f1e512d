/*
 * Checks public-key boxes in both directions against a published NaCl example, together with the
 * HSalsa20 step that turns a shared secret into the cipher key. Sealing uses Alice's secret and
 * Bob's public key, opening uses the reverse pair, and both must arrive at the same key. The
 * remaining tests change one ingredient at a time and expect an error instead of a message. The
 * constants are shared by the tests and stay unmodified.
 */
#include "tunnelnet/crypto/box.h"

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "tunnelnet/crypto/cores.h"
#include "tunnelnet_crypto/hex.h"

namespace velon::tunnelnet::crypto {
namespace {

using testing::hexArray;
using testing::hexBytes;

// The alice/bob example of "Cryptography in NaCl" (Bernstein), also used by the NaCl test suite.
const Key32 kAliceSecret = hexArray<32>("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
const Key32 kAlicePublic = hexArray<32>("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
const Key32 kBobSecret = hexArray<32>("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6");
const Key32 kBobPublic = hexArray<32>("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
const BoxNonce kNonce = hexArray<24>("69696ee955b62b73cd62bda875fc73d68219e0036b7a0b37");

const std::vector<std::uint8_t> kMessage = hexBytes(
    "be075fc53c81f2d5cf141316ebeb0c7b5228c52a4c62cbd44b66849b64244ffce5ecbaaf33bd751a1ac728d45e6c6129"
    "6cdc3c01233561f41db66cce314adb310e3be8250c46f06dceea3a7fa1348057e2f6556ad6b1318a024a838f21af1fde"
    "048977eb48f59ffd4924ca1c60902e52f0a089bc76897040e082f937763848645e0705");
// The 16-byte tag comes first and the ciphertext follows, so 131 message bytes become 147 sealed
// bytes.
const std::vector<std::uint8_t> kSealed = hexBytes(
    "f3ffc7703f9400e52a7dfb4b3d3305d98e993b9f48681273c29650ba32fc76ce48332ea7164d96a4476fb8c531a1186a"
    "c0dfc17c98dce87b4da7f011ec48c97271d2c20f9b928fe2270d6fb863d51738b48eeee314a7cc8ab932164548e526ae"
    "90224368517acfeabd6bb3732bc0e9da99832b61ca01b6de56244a9e88d5f9b37973f622a43d14a6599b1f654cb45a74"
    "e355a5");

TEST(Hsalsa20, DerivesTheNaClExampleKeys) {
  // Shared secret -> first key (zero input), first key + nonce prefix -> second key.
  const Key32 shared = hexArray<32>("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  const std::array<std::uint8_t, 16> zero{};
  Key32 first = hsalsa20(shared, zero);
  EXPECT_EQ(toHex(first), "1b27556473e985d462cd51197a9a46c76009549eac6474f206c4ee0844f68389");
  // HSalsa20 takes 16 input bytes, so just the first 16 of the 24 nonce bytes go into the second
  // key. The last 8 serve as the nonce of the Salsa20 stream.
  Key32 second = hsalsa20(first, std::span<const std::uint8_t, 16>(kNonce.data(), 16));
  EXPECT_EQ(toHex(second), "dc908dda0b9344a953629b733820778880f3ceb421bb61b91cbd4c3e66256ce4");
}

TEST(Box, SealMatchesTheNaClExample) {
  auto sealed = boxSeal(kMessage, kNonce, kBobPublic, kAliceSecret);
  ASSERT_TRUE(sealed) << sealed.error().text();
  EXPECT_EQ(toHex(*sealed), toHex(kSealed));
}

TEST(Box, OpenMatchesTheNaClExample) {
  // The peer key is now the sender's. Alice's public key with Bob's secret gives the same shared
  // secret as the pair used for sealing.
  auto opened = boxOpen(kSealed, kNonce, kAlicePublic, kBobSecret);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(*opened, kMessage);
}

TEST(Box, EmptyMessageRoundTrips) {
  auto sealed = boxSeal({}, kNonce, kBobPublic, kAliceSecret);
  ASSERT_TRUE(sealed);
  // An empty message still carries a tag, so the box is exactly the overhead long and opening it
  // checks that tag.
  EXPECT_EQ(sealed->size(), kBoxOverhead);
  auto opened = boxOpen(*sealed, kNonce, kAlicePublic, kBobSecret);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_TRUE(opened->empty());
}

TEST(Box, OpenRefusesTamperedShortOrMisaddressedInput) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> sealed;
    BoxNonce nonce;
    Key32 peer;
  };
  // Works on a copy, so each case starts from the intact box and differs from it in a single bit.
  auto flipped = [](std::size_t index) {
    auto s = kSealed;
    s[index] ^= 0x01;
    return s;
  };
  BoxNonce otherNonce = kNonce;
  // Byte 23 is in the part of the nonce that does not enter the key derivation, so this case shows
  // that the tag also depends on the last 8 bytes.
  otherNonce[23] ^= 1;
  // Index 0 falls in the tag, index 40 in the ciphertext behind it. The 15-byte case is one byte
  // too short to hold a tag, so it must be refused on length before any tag is read.
  const Case cases[] = {
      {"tag bit flipped", flipped(0), kNonce, kAlicePublic},
      {"ciphertext bit flipped", flipped(40), kNonce, kAlicePublic},
      {"last byte flipped", flipped(kSealed.size() - 1), kNonce, kAlicePublic},
      {"truncated", std::vector<std::uint8_t>(kSealed.begin(), kSealed.end() - 1), kNonce, kAlicePublic},
      {"shorter than the tag", std::vector<std::uint8_t>(kSealed.begin(), kSealed.begin() + 15), kNonce, kAlicePublic},
      {"empty", {}, kNonce, kAlicePublic},
      {"other nonce", kSealed, otherNonce, kAlicePublic},
      {"wrong sender key", kSealed, kNonce, kBobPublic},
      {"low-order sender key", kSealed, kNonce, Key32{}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(boxOpen(c.sealed, c.nonce, c.peer, kBobSecret)) << c.name;
  }
}

TEST(Box, SealRefusesLowOrderPeerKey) {
  // On the sealing side no tag check can catch a bad peer key, so the call itself has to fail
  // rather than return a box.
  EXPECT_FALSE(boxSeal(kMessage, kNonce, Key32{}, kAliceSecret));
}

}  // namespace
}  // namespace velon::tunnelnet::crypto
