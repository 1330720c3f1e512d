/*
 * Runs libqrencode and zbar on test data and turns their results into plain values that outlive
 * the library objects: rows of '#' and '.', byte strings, and a text that sums up a mismatch. Each
 * library object sits in a unique_ptr with its library's own free function, so early returns
 * release it too. A refusal by the encoder comes back as nullopt, while a failed scan looks the
 * same as an image without symbols.
 */
#include "qr/oracles.h"

#include <memory>

#include <qrencode.h>
#include <zbar.h>

extern "C" {
// Exported by libqrencode 4 but declared only in its internal header: the encoder with a chosen
// mask (-1: its own choice).
QRcode* QRcode_encodeMask(QRinput* input, int mask);
}

namespace velon::qr::testing {
namespace {

using namespace zbar;

QRecLevel toLibqrencode(Level level) {
  switch (level) {
    case Level::L: return QR_ECLEVEL_L;
    case Level::M: return QR_ECLEVEL_M;
    case Level::Q: return QR_ECLEVEL_Q;
    case Level::H: return QR_ECLEVEL_H;
  }
  return QR_ECLEVEL_L;
}

}  // namespace

std::optional<Reference> libqrencode(std::string_view data, Level level, int version, int mask) {
  std::unique_ptr<QRinput, decltype(&QRinput_free)> input(
      QRinput_new2(version, toLibqrencode(level)), &QRinput_free);
  if (!input) return std::nullopt;
  if (QRinput_append(input.get(), QR_MODE_8, static_cast<int>(data.size()),
                     reinterpret_cast<const unsigned char*>(data.data())) != 0) {
    return std::nullopt;
  }
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(QRcode_encodeMask(input.get(), mask),
                                                       &QRcode_free);
  if (!code) return std::nullopt;
  Reference ref;
  // Taken from the result, not from the argument: version 0 asks libqrencode to choose, and it may
  // also grow a version that is too small.
  ref.version = code->version;
  for (int y = 0; y < code->width; ++y) {
    std::string row;
    for (int x = 0; x < code->width; ++x) {
      // The lowest bit of each module byte is its colour; the others are libqrencode's notes.
      row += (code->data[y * code->width + x] & 1) ? '#' : '.';
    }
    ref.rows.push_back(std::move(row));
  }
  return ref;
}

std::vector<std::string> zbarDecode(const Image& image) {
  std::unique_ptr<zbar_image_scanner_t, decltype(&zbar_image_scanner_destroy)> scanner(
      zbar_image_scanner_create(), &zbar_image_scanner_destroy);
  // The order matters: ZBAR_NONE addresses every symbology, so switching all off after enabling QR
  // would disable QR as well.
  zbar_image_scanner_set_config(scanner.get(), ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
  zbar_image_scanner_set_config(scanner.get(), ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
  // Hand back the bytes as they are, not converted from a guessed character set.
  zbar_image_scanner_set_config(scanner.get(), ZBAR_QRCODE, ZBAR_CFG_BINARY, 1);

  std::unique_ptr<zbar_image_t, decltype(&zbar_image_destroy)> zimage(zbar_image_create(),
                                                                      &zbar_image_destroy);
  zbar_image_set_format(zimage.get(), zbar_fourcc('Y', '8', '0', '0'));
  zbar_image_set_size(zimage.get(), static_cast<unsigned>(image.width),
                      static_cast<unsigned>(image.height));
  // The null handler leaves the pixels owned by the caller's image, which outlives zimage here.
  zbar_image_set_data(zimage.get(), image.pixels.data(), image.pixels.size(), nullptr);

  std::vector<std::string> found;
  if (zbar_scan_image(scanner.get(), zimage.get()) <= 0) return found;
  for (const zbar_symbol_t* s = zbar_image_first_symbol(zimage.get()); s != nullptr;
       s = zbar_symbol_next(s)) {
    // The explicit length keeps NUL bytes inside the data.
    found.emplace_back(zbar_symbol_get_data(s), zbar_symbol_get_data_length(s));
  }
  return found;
}

std::string difference(const Matrix& got, const Matrix& want) {
  // Only the row counts are compared, so the loops below rely on rows of equal length, as square
  // codes have.
  if (got.size() != want.size()) {
    return "size " + std::to_string(got.size()) + " instead of " + std::to_string(want.size());
  }
  int count = 0;
  std::string first;
  for (std::size_t y = 0; y < got.size(); ++y) {
    for (std::size_t x = 0; x < got[y].size(); ++x) {
      if (got[y][x] == want[y][x]) continue;
      if (count++ == 0) {
        first = "(x " + std::to_string(x) + ", y " + std::to_string(y) + ")";
      }
    }
  }
  if (count == 0) return {};
  return std::to_string(count) + " modules differ, the first at " + first;
}

}  // namespace velon::qr::testing
