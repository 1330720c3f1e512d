#include "base/random.h"

#include <gcrypt.h>

#include "base/gcrypt_init.h"

namespace velon {

Status fillRandom(std::span<std::uint8_t> out) {
  ensureGcrypt();
  // libgcrypt aborts the process rather than return weak bytes, so there is no error path here
  // beyond an uninitialised library, which ensureGcrypt rules out.
  gcry_randomize(out.data(), out.size(), GCRY_STRONG_RANDOM);
  return {};
}

Result<std::vector<std::uint8_t>> randomBytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  VELON_TRY(fillRandom(bytes));
  return bytes;
}

}  // namespace velon
