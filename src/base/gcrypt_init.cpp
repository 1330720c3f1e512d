/*
 * Runs libgcrypt's start-up steps in order exactly once; threads calling meanwhile wait until they
 * finish.
 */
#include "base/gcrypt_init.h"

#include <gcrypt.h>

#include <mutex>

namespace velon {

void ensureGcrypt() {
  static std::once_flag once;
  std::call_once(once, [] {
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

}  // namespace velon
