#include <string>

#include "qr/data.h"
#include "qr/mask.h"
#include "qr/qr.h"
#include "qr/symbol.h"
#include "qr/tables.h"

namespace velon::qr {

const Sentinel kDataTooLong{"data too long"};

namespace {

Error tooLong(std::size_t bytes, int capacity, std::string where) {
  return Error::wrapWithTrailer(Error(kDataTooLong), "encode QR code",
                                std::to_string(bytes) + " bytes, at most " +
                                    std::to_string(capacity) + where);
}

Result<int> chooseVersion(std::size_t bytes, const Options& options) {
  const std::string level = " at level " + std::string(levelName(options.level));
  if (options.version) {
    const int version = *options.version;
    const int capacity = byteCapacity(version, options.level);
    if (bytes > static_cast<std::size_t>(capacity)) {
      return fail(tooLong(bytes, capacity, " in version " + std::to_string(version) + level));
    }
    return version;
  }
  for (int version = kMinVersion; version <= kMaxVersion; ++version) {
    if (bytes <= static_cast<std::size_t>(byteCapacity(version, options.level))) return version;
  }
  return fail(tooLong(bytes, byteCapacity(kMaxVersion, options.level), level));
}

Grid masked(const Grid& unmasked, Level level, int mask) {
  Grid grid = unmasked;
  applyMask(grid, mask);
  drawFormat(grid, level, mask);
  return grid;
}

std::vector<std::uint8_t> pack(const Grid& grid) {
  const int stride = (grid.size() + 7) / 8;
  std::vector<std::uint8_t> bitmap(static_cast<std::size_t>(stride * grid.size()), 0);
  for (int y = 0; y < grid.size(); ++y) {
    for (int x = 0; x < grid.size(); ++x) {
      if (grid.dark(x, y)) {
        bitmap[static_cast<std::size_t>(y * stride + x / 8)] |=
            static_cast<std::uint8_t>(0x80 >> (x % 8));
      }
    }
  }
  return bitmap;
}

}  // namespace

std::string_view levelName(Level level) {
  switch (level) {
    case Level::L: return "L";
    case Level::M: return "M";
    case Level::Q: return "Q";
    case Level::H: return "H";
  }
  return "?";
}

Result<Code> Encode(std::string_view data, const Options& options) {
  if (options.version && (*options.version < kMinVersion || *options.version > kMaxVersion)) {
    return fail("encode QR code: version " + std::to_string(*options.version) +
                " is not between 1 and 40");
  }
  if (options.mask && (*options.mask < 0 || *options.mask >= kMaskCount)) {
    return fail("encode QR code: mask " + std::to_string(*options.mask) +
                " is not between 0 and 7");
  }
  const int version = VELON_TRY(chooseVersion(data.size(), options));

  Grid unmasked = functionPatterns(version);
  placeCodewords(unmasked, interleaveWithEcc(dataCodewordsFor(data, version, options.level),
                                             version, options.level));

  int bestMask = options.mask.value_or(0);
  Grid best = masked(unmasked, options.level, bestMask);
  if (!options.mask) {
    // The lowest penalty wins; on a tie the lower mask number.
    int bestScore = evaluate(best).total();
    for (int mask = 1; mask < kMaskCount; ++mask) {
      Grid candidate = masked(unmasked, options.level, mask);
      const int score = evaluate(candidate).total();
      if (score < bestScore) {
        bestScore = score;
        bestMask = mask;
        best = std::move(candidate);
      }
    }
  }
  return Code(version, options.level, bestMask, best.size(), pack(best));
}

}  // namespace velon::qr
