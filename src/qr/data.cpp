#include "qr/data.h"

#include <algorithm>
#include <span>

#include "qr/reed_solomon.h"
#include "qr/tables.h"

namespace velon::qr {
namespace {

constexpr std::uint32_t kByteMode = 0b0100;
constexpr int kTerminatorBits = 4;
// Pad codewords alternate between these two.
constexpr std::uint8_t kPad[2] = {0xEC, 0x11};

class BitWriter {
 public:
  void append(std::uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      if (length_ % 8 == 0) bytes_.push_back(0);
      if ((value >> i) & 1) bytes_.back() |= static_cast<std::uint8_t>(0x80 >> (length_ % 8));
      ++length_;
    }
  }
  std::size_t length() const { return length_; }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t length_ = 0;
};

}  // namespace

int byteCountBits(int version) { return version <= 9 ? 8 : 16; }

int byteCapacity(int version, Level level) {
  return (dataCodewords(version, level) * 8 - 4 - byteCountBits(version)) / 8;
}

std::vector<std::uint8_t> dataCodewordsFor(std::string_view data, int version, Level level) {
  const std::size_t capacityBits = static_cast<std::size_t>(dataCodewords(version, level)) * 8;
  BitWriter bits;
  bits.append(kByteMode, 4);
  bits.append(static_cast<std::uint32_t>(data.size()), byteCountBits(version));
  for (char c : data) bits.append(static_cast<unsigned char>(c), 8);
  // The terminator is cut short when the symbol is full; the bit stream then ends on a byte.
  bits.append(0, static_cast<int>(std::min<std::size_t>(kTerminatorBits, capacityBits - bits.length())));
  if (bits.length() % 8 != 0) bits.append(0, static_cast<int>(8 - bits.length() % 8));
  std::vector<std::uint8_t> codewords = bits.take();
  for (std::size_t i = 0; codewords.size() * 8 < capacityBits; ++i) {
    codewords.push_back(kPad[i % 2]);
  }
  return codewords;
}

std::vector<std::uint8_t> interleaveWithEcc(const std::vector<std::uint8_t>& data, int version,
                                            Level level) {
  const BlockLayout layout = blockLayout(version, level);
  const auto blockCount = static_cast<std::size_t>(layout.blocks);
  // The blocks that get one codeword more come last.
  const std::size_t shortLength = data.size() / blockCount;
  const std::size_t longBlocks = data.size() % blockCount;

  std::vector<std::span<const std::uint8_t>> blocks;
  std::vector<std::vector<std::uint8_t>> ecc;
  std::size_t offset = 0;
  for (std::size_t b = 0; b < blockCount; ++b) {
    const std::size_t length = shortLength + (b >= blockCount - longBlocks ? 1 : 0);
    blocks.emplace_back(data.data() + offset, length);
    ecc.push_back(reedSolomonRemainder(blocks.back(), layout.eccPerBlock));
    offset += length;
  }

  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(totalCodewords(version)));
  for (std::size_t i = 0; i <= shortLength; ++i) {
    for (const auto& block : blocks) {
      if (i < block.size()) out.push_back(block[i]);
    }
  }
  for (std::size_t i = 0; i < static_cast<std::size_t>(layout.eccPerBlock); ++i) {
    for (const auto& block : ecc) out.push_back(block[i]);
  }
  return out;
}

}  // namespace velon::qr
