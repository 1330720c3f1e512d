#pragma once
// The square of modules while a symbol is built: each module's colour, and whether it belongs
// to a function pattern or the format and version areas (which data and masks leave alone).

#include <cstdint>
#include <vector>

namespace velon::qr {

class Grid {
 public:
  explicit Grid(int size)
      : size_(size),
        dark_(static_cast<std::size_t>(size * size), 0),
        reserved_(static_cast<std::size_t>(size * size), 0) {}

  int size() const { return size_; }
  bool dark(int x, int y) const { return dark_[index(x, y)] != 0; }
  bool reserved(int x, int y) const { return reserved_[index(x, y)] != 0; }

  void set(int x, int y, bool dark) { dark_[index(x, y)] = dark ? 1 : 0; }
  void setReserved(int x, int y, bool dark) {
    set(x, y, dark);
    reserved_[index(x, y)] = 1;
  }
  void flip(int x, int y) { dark_[index(x, y)] ^= 1; }

 private:
  std::size_t index(int x, int y) const { return static_cast<std::size_t>(y * size_ + x); }

  int size_;
  std::vector<std::uint8_t> dark_;
  std::vector<std::uint8_t> reserved_;
};

}  // namespace velon::qr
