#pragma once
// Test-only access to libqrencode and zbar, the independent encoder and decoder that this
// encoder is compared with.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "matrix.h"
#include "qr/qr.h"

namespace velon::qr::testing {

struct Reference {
  int version = 0;
  Matrix rows;
};

// libqrencode's symbol for data in 8-bit mode. version 0 lets it pick the smallest; mask -1 lets
// it choose. Empty when it refuses.
std::optional<Reference> libqrencode(std::string_view data, Level level, int version, int mask);

// A grayscale image (0 dark, 255 light), row by row.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// Every QR symbol zbar finds in the image, as raw bytes.
std::vector<std::string> zbarDecode(const Image& image);

// Describes where two matrices differ, or empty when they are equal.
std::string difference(const Matrix& got, const Matrix& want);

}  // namespace velon::qr::testing
