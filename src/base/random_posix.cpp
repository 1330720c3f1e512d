#include <gcrypt.h>

#include "base/gcrypt_init.h"
#include "base/random.h"

namespace velon {

Status fillRandom(std::span<std::uint8_t> out) {
  ensureGcrypt();
  // libgcrypt aborts the process rather than return weak bytes, so there is no error path here
  // beyond an uninitialised library, which ensureGcrypt rules out.
  gcry_randomize(out.data(), out.size(), GCRY_STRONG_RANDOM);
  return {};
}

}  // namespace velon
