/*
 * Hashes and authenticates byte ranges through libgcrypt and writes bytes as hex. Functions that
 * call the library run ensureGcrypt first, so their callers need no set-up of their own.
 */
#include "base/sha256.h"

#include <gcrypt.h>

#include <string>

#include "base/gcrypt_init.h"

namespace velon {

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  ensureGcrypt();
  Sha256Digest out{};
  gcry_md_hash_buffer(GCRY_MD_SHA256, out.data(), data.data(), data.size());
  return out;
}

Sha256Digest sha256(std::string_view data) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Sha256Digest hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  ensureGcrypt();
  Sha256Digest out{};
  gcry_md_hd_t hd = nullptr;
  gcry_md_open(&hd, GCRY_MD_SHA256, GCRY_MD_FLAG_HMAC);
  gcry_md_setkey(hd, key.data(), key.size());
  gcry_md_write(hd, data.data(), data.size());
  const unsigned char* digest = gcry_md_read(hd, GCRY_MD_SHA256);
  // digest points into memory that belongs to hd, so it is copied out before gcry_md_close frees
  // it.
  std::copy(digest, digest + out.size(), out.begin());
  gcry_md_close(hd);
  return out;
}

std::string toHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High half first: 0xA7 becomes "a7", and a byte below 16 keeps its leading zero.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace velon
