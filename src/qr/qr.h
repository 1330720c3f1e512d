#pragma once
// QR Code (ISO/IEC 18004) encoder for byte data: the symbol as a module bitmap that a window
// paints, and the half-block drawing that the console prints.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace velon::qr {

// Error-correction level: about 7, 15, 25 and 30 % of the codewords can be restored.
enum class Level { L, M, Q, H };

std::string_view levelName(Level level);

inline constexpr int kMinVersion = 1;
inline constexpr int kMaxVersion = 40;
inline constexpr int kMaskCount = 8;

struct Options {
  Level level = Level::M;
  // Empty: the smallest version that holds the data.
  std::optional<int> version;
  // Empty: the mask with the lowest penalty score; a fixed mask is for tests and comparisons.
  std::optional<int> mask;
};

// A finished symbol, without a quiet zone.
class Code {
 public:
  int version() const { return version_; }
  Level level() const { return level_; }
  int mask() const { return mask_; }
  // Modules per side: 17 + 4 × version.
  int size() const { return size_; }
  // Bytes per row of bitmap().
  int stride() const { return stride_; }
  // size() rows of stride() bytes; the module in row y, column x is bit 7 − (x mod 8) of byte
  // y × stride() + x / 8, set when dark. Bits past the last column are clear.
  const std::vector<std::uint8_t>& bitmap() const { return bitmap_; }
  // Column x, row y, both from 0 at the top-left corner.
  bool dark(int x, int y) const {
    return (bitmap_[static_cast<std::size_t>(y * stride_ + x / 8)] >> (7 - x % 8)) & 1;
  }

 private:
  friend Result<Code> Encode(std::string_view data, const Options& options);
  Code(int version, Level level, int mask, int size, std::vector<std::uint8_t> bitmap)
      : version_(version),
        level_(level),
        mask_(mask),
        size_(size),
        stride_((size + 7) / 8),
        bitmap_(std::move(bitmap)) {}

  int version_;
  Level level_;
  int mask_;
  int size_;
  int stride_;
  std::vector<std::uint8_t> bitmap_;
};

// Identifies data that no allowed version holds at the chosen level.
extern const Sentinel kDataTooLong;  // "data too long"

// Most bytes that a version (1 to 40) holds in byte mode at a level.
int byteCapacity(int version, Level level);

// Encodes data in byte mode. Fails for a version or mask out of range, and with kDataTooLong
// (in its chain) when the data does not fit.
Result<Code> Encode(std::string_view data, const Options& options = {});

// Quiet zone of the console drawing, in modules on every side.
inline constexpr int kConsoleQuietZone = 2;

// Draws the code for a terminal: half blocks, two module rows per line, light modules in the
// text colour so that it reads on a dark background, the quiet zone around it, every line ended
// with "\n". UTF-8.
std::string ConsoleText(const Code& code);

}  // namespace velon::qr
