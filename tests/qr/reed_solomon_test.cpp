#include "qr/reed_solomon.h"

#include <gtest/gtest.h>

#include "qr/sample_data.h"

namespace velon::qr {
namespace {

// The worked example of ISO/IEC 18004 Annex I: "01234567" in version 1 at level M.
TEST(ReedSolomon, StandardsWorkedExample) {
  const std::vector<std::uint8_t> data{0x10, 0x20, 0x0C, 0x56, 0x61, 0x80, 0xEC, 0x11,
                                       0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11};
  const std::vector<std::uint8_t> ecc{0xA5, 0x24, 0xD4, 0xC1, 0xED,
                                      0x36, 0xC7, 0x87, 0x2C, 0x55};
  EXPECT_EQ(reedSolomonRemainder(data, 10), ecc);
}

// A block followed by its error correction is a codeword: it vanishes at every root α^i of the
// generator, for every error-correction length that the versions use.
TEST(ReedSolomon, BlocksVanishAtTheGeneratorRoots) {
  for (int eccLength : {7, 10, 13, 15, 16, 17, 18, 20, 22, 24, 26, 28, 30}) {
    const std::string sample = testing::sampleBytes(static_cast<std::size_t>(eccLength) * 3, 11);
    std::vector<std::uint8_t> block(sample.begin(), sample.end());
    const std::vector<std::uint8_t> ecc = reedSolomonRemainder(block, eccLength);
    ASSERT_EQ(ecc.size(), static_cast<std::size_t>(eccLength));
    block.insert(block.end(), ecc.begin(), ecc.end());
    for (int i = 0; i < eccLength; ++i) {
      std::uint8_t value = 0;  // Horner's rule, highest coefficient first
      for (std::uint8_t c : block) value = gfMultiply(value, gfPower(i)) ^ c;
      EXPECT_EQ(value, 0) << "length " << eccLength << ", root α^" << i;
    }
  }
}

}  // namespace
}  // namespace velon::qr
