/*
 * Opens libgcrypt cipher and MAC handles that already hold their key; both functions initialise
 * the library, open the handle, then set the key, and turn a libgcrypt error into a failed Result.
 */
#include "tunnelnet/crypto/gcrypt_handles.h"

#include "base/gcrypt_init.h"

namespace velon::tunnelnet::crypto {

Result<CipherHandle> openCipher(int algorithm, int mode, std::span<const std::uint8_t> key) {
  ensureGcrypt();
  gcry_cipher_hd_t raw = nullptr;
  gcry_error_t err = gcry_cipher_open(&raw, algorithm, mode, 0);
  if (err != 0) return fail(gcryptError("open cipher", err));
  // Owned from here on, so a refused key, such as one of the wrong length, still closes the
  // handle.
  CipherHandle handle(raw);
  err = gcry_cipher_setkey(handle.get(), key.data(), key.size());
  if (err != 0) return fail(gcryptError("set cipher key", err));
  return handle;
}

Result<MacHandle> openMac(int algorithm, std::span<const std::uint8_t> key) {
  ensureGcrypt();
  gcry_mac_hd_t raw = nullptr;
  gcry_error_t err = gcry_mac_open(&raw, algorithm, 0, nullptr);
  if (err != 0) return fail(gcryptError("open mac", err));
  MacHandle handle(raw);
  err = gcry_mac_setkey(handle.get(), key.data(), key.size());
  if (err != 0) return fail(gcryptError("set mac key", err));
  return handle;
}

}  // namespace velon::tunnelnet::crypto
