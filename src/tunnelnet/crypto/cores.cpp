/*
 * Computes the 32-byte subkeys that let Salsa20 and ChaCha20 take 24-byte nonces. Both functions
 * lay out constants, key and input as sixteen 32-bit words, run ten double rounds over them and
 * return eight of the words. The starting state is not added back at the end, unlike in the full
 * stream ciphers. The working state is wiped before returning, because the rounds can be run
 * backwards from it to the key.
 */
#include "tunnelnet/crypto/cores.h"

#include <bit>

#include "tunnelnet/crypto/memory.h"

namespace velon::tunnelnet::crypto {

namespace {

// "expand 32-byte k" as four little-endian words.
constexpr std::uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

// Built byte by byte, so it needs no alignment and does not depend on the host's byte order: 04 03
// 02 01 reads as 0x01020304.
std::uint32_t load32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

void salsaQuarter(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d) {
  b ^= std::rotl(a + d, 7);
  c ^= std::rotl(b + a, 9);
  d ^= std::rotl(c + b, 13);
  a ^= std::rotl(d + c, 18);
}

void chachaQuarter(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d) {
  a += b;
  d = std::rotl(d ^ a, 16);
  c += d;
  b = std::rotl(b ^ c, 12);
  a += b;
  d = std::rotl(d ^ a, 8);
  c += d;
  b = std::rotl(b ^ c, 7);
}

}  // namespace

Key32 hsalsa20(const Key32& key, CoreInput input) {
  std::uint32_t x[16];
  x[0] = kSigma[0];
  x[5] = kSigma[1];
  x[10] = kSigma[2];
  x[15] = kSigma[3];
  // The constants hold the diagonal; the key fills words 1 to 4 and 11 to 14, the input words 6 to
  // 9.
  for (int i = 0; i < 4; ++i) {
    x[1 + i] = load32(key.data() + 4 * i);
    x[11 + i] = load32(key.data() + 16 + 4 * i);
    x[6 + i] = load32(input.data() + 4 * i);
  }
  for (int round = 0; round < 20; round += 2) {
    // Columns, then rows.
    salsaQuarter(x[0], x[4], x[8], x[12]);
    salsaQuarter(x[5], x[9], x[13], x[1]);
    salsaQuarter(x[10], x[14], x[2], x[6]);
    salsaQuarter(x[15], x[3], x[7], x[11]);
    salsaQuarter(x[0], x[1], x[2], x[3]);
    salsaQuarter(x[5], x[6], x[7], x[4]);
    salsaQuarter(x[10], x[11], x[8], x[9]);
    salsaQuarter(x[15], x[12], x[13], x[14]);
  }
  Key32 out{};
  // The output is the diagonal and words 6 to 9, the places that began as constants and input
  // rather than key.
  constexpr int kOutputWords[8] = {0, 5, 10, 15, 6, 7, 8, 9};
  for (int i = 0; i < 8; ++i) store32(out.data() + 4 * i, x[kOutputWords[i]]);
  wipeObject(x);
  return out;
}

Key32 hchacha20(const Key32& key, CoreInput input) {
  std::uint32_t x[16];
  for (int i = 0; i < 4; ++i) x[i] = kSigma[i];
  for (int i = 0; i < 8; ++i) x[4 + i] = load32(key.data() + 4 * i);
  for (int i = 0; i < 4; ++i) x[12 + i] = load32(input.data() + 4 * i);
  for (int round = 0; round < 20; round += 2) {
    // Columns, then diagonals.
    chachaQuarter(x[0], x[4], x[8], x[12]);
    chachaQuarter(x[1], x[5], x[9], x[13]);
    chachaQuarter(x[2], x[6], x[10], x[14]);
    chachaQuarter(x[3], x[7], x[11], x[15]);
    chachaQuarter(x[0], x[5], x[10], x[15]);
    chachaQuarter(x[1], x[6], x[11], x[12]);
    chachaQuarter(x[2], x[7], x[8], x[13]);
    chachaQuarter(x[3], x[4], x[9], x[14]);
  }
  Key32 out{};
  // Words 0 to 3 and 12 to 15 are given out, again the places that did not start with key; words 4
  // to 11 are dropped.
  for (int i = 0; i < 4; ++i) {
    store32(out.data() + 4 * i, x[i]);
    store32(out.data() + 16 + 4 * i, x[12 + i]);
  }
  wipeObject(x);
  return out;
}

}  // namespace velon::tunnelnet::crypto
