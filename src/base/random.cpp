#include "base/random.h"

namespace velon {

Result<std::vector<std::uint8_t>> randomBytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  VELON_TRY(fillRandom(bytes));
  return bytes;
}

}  // namespace velon
