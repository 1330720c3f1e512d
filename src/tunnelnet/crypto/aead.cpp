/*
 * Encrypts and authenticates messages with a 32-byte key, either through a ChaChaPoly object that
 * keeps its cipher handle for many messages or through one-shot functions that build such an
 * object per call. The extended-nonce functions first derive a subkey and a short nonce, then go
 * through the same one-shot path, so the sealing rules live in ChaChaPoly alone. A fuzzing build
 * swaps only its seal and open, which therefore changes the other functions too. Callers must not
 * repeat a nonce under one key.
 */
#include "tunnelnet/crypto/aead.h"

#include <algorithm>

#include "tunnelnet/crypto/cores.h"
#include "tunnelnet/crypto/memory.h"

namespace velon::tunnelnet::crypto {

// The lowest counter byte goes first, right after the four zero bytes: counter 0x0102 gives
// nonce[4] = 0x02, nonce[5] = 0x01 and zeros elsewhere. Distinct counters therefore give distinct
// nonces.
AeadNonce counterNonce(std::uint64_t counter) {
  AeadNonce nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return nonce;
}

Result<ChaChaPoly> ChaChaPoly::create(const Key32& key) {
  return ChaChaPoly(VELON_TRY(openCipher(GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, key)));
}

// Readies the shared handle for one message. The reset drops the previous message's state but
// keeps the key, the nonce must be set next, and the additional data has to be fed before any
// encryption or decryption because the tag covers it first.
Status ChaChaPoly::start(const AeadNonce& nonce, std::span<const std::uint8_t> aad) {
  gcry_error_t err = gcry_cipher_reset(cipher_.get());
  if (err == 0) err = gcry_cipher_setiv(cipher_.get(), nonce.data(), nonce.size());
  if (err == 0 && !aad.empty()) err = gcry_cipher_authenticate(cipher_.get(), aad.data(), aad.size());
  if (err != 0) return fail(gcryptError("chacha20-poly1305", err));
  return {};
}

#ifdef VELON_FUZZ_CHEAP_CRYPTO
// Fuzz builds only: the plaintext travels as it is behind an all-zero tag, so that the fuzzer
// can forge what the state machines above expect to decrypt.
Status ChaChaPoly::seal(const AeadNonce&, std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t>,
                        std::span<std::uint8_t> out) {
  if (out.size() != plaintext.size() + kAeadTagSize) return fail("chacha20-poly1305: wrong output size");
  std::copy(plaintext.begin(), plaintext.end(), out.begin());
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(plaintext.size()), out.end(), 0);
  return {};
}

Status ChaChaPoly::open(const AeadNonce&, std::span<const std::uint8_t> sealed, std::span<const std::uint8_t>,
                        std::span<std::uint8_t> out) {
  // The length is tested before the subtraction, since for 10 sealed bytes the unsigned 10 - 16
  // would wrap to a huge number.
  if (sealed.size() < kAeadTagSize || out.size() != sealed.size() - kAeadTagSize) {
    return fail("chacha20-poly1305: wrong input size");
  }
  // The tag is what follows the plaintext-sized part: 20 sealed bytes with a 4-byte out leave
  // bytes 4 to 19.
  auto tag = sealed.subspan(out.size());
  if (std::any_of(tag.begin(), tag.end(), [](std::uint8_t b) { return b != 0; })) {
    wipe(out);
    return fail("chacha20-poly1305: authentication failed");
  }
  std::copy(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(out.size()), out.begin());
  return {};
}
#else
Status ChaChaPoly::seal(const AeadNonce& nonce, std::span<const std::uint8_t> plaintext,
                        std::span<const std::uint8_t> aad, std::span<std::uint8_t> out) {
  if (out.size() != plaintext.size() + kAeadTagSize) return fail("chacha20-poly1305: wrong output size");
  VELON_TRY(start(nonce, aad));
  gcry_error_t err = 0;
  // An empty plaintext skips encryption but still gets a tag, over the additional data and the
  // lengths, so the output is then exactly 16 bytes.
  if (!plaintext.empty()) {
    err = gcry_cipher_encrypt(cipher_.get(), out.data(), plaintext.size(), plaintext.data(), plaintext.size());
  }
  if (err == 0) err = gcry_cipher_gettag(cipher_.get(), out.data() + plaintext.size(), kAeadTagSize);
  if (err != 0) return fail(gcryptError("chacha20-poly1305 seal", err));
  return {};
}

Status ChaChaPoly::open(const AeadNonce& nonce, std::span<const std::uint8_t> sealed,
                        std::span<const std::uint8_t> aad, std::span<std::uint8_t> out) {
  if (sealed.size() < kAeadTagSize || out.size() != sealed.size() - kAeadTagSize) {
    return fail("chacha20-poly1305: wrong input size");
  }
  VELON_TRY(start(nonce, aad));
  gcry_error_t err = 0;
  // Decryption writes to out before the tag has been checked, so out must not be used until this
  // method returns success.
  if (!out.empty()) err = gcry_cipher_decrypt(cipher_.get(), out.data(), out.size(), sealed.data(), out.size());
  if (err == 0) err = gcry_cipher_checktag(cipher_.get(), sealed.data() + out.size(), kAeadTagSize);
  if (err != 0) {
    // Wiped on either failure, a wrong tag or a library error, so that unauthenticated plaintext
    // doesn't stay in the caller's buffer.
    wipe(out);
    // A checksum error is the ordinary result of a forged, damaged or wrongly keyed message; other
    // codes keep libgcrypt's own text.
    if (gcry_err_code(err) == GPG_ERR_CHECKSUM) return fail("chacha20-poly1305: authentication failed");
    return fail(gcryptError("chacha20-poly1305 open", err));
  }
  return {};
}
#endif

Result<std::vector<std::uint8_t>> chachaPolySeal(const Key32& key, const AeadNonce& nonce,
                                                 std::span<const std::uint8_t> plaintext,
                                                 std::span<const std::uint8_t> aad) {
  auto aead = VELON_TRY(ChaChaPoly::create(key));
  std::vector<std::uint8_t> out(plaintext.size() + kAeadTagSize);
  VELON_TRY(aead.seal(nonce, plaintext, aad, out));
  return out;
}

Result<std::vector<std::uint8_t>> chachaPolyOpen(const Key32& key, const AeadNonce& nonce,
                                                 std::span<const std::uint8_t> sealed,
                                                 std::span<const std::uint8_t> aad) {
  // Checked here as well as in open, because the output size below is computed first: a 15-byte
  // input would wrap around and ask for an enormous vector.
  if (sealed.size() < kAeadTagSize) return fail("chacha20-poly1305: input shorter than the tag");
  auto aead = VELON_TRY(ChaChaPoly::create(key));
  std::vector<std::uint8_t> out(sealed.size() - kAeadTagSize);
  VELON_TRY(aead.open(nonce, sealed, aad, out));
  return out;
}

namespace {

// What the 24-byte nonce and the key are turned into for one call. The subkey is secret and is
// wiped when the object goes; the nonce is not.
struct XNonceParts {
  Key32 subkey;
  AeadNonce nonce{};
  ~XNonceParts() { wipe(subkey); }
};

XNonceParts splitXNonce(const Key32& key, const XAeadNonce& nonce) {
  XNonceParts parts{hchacha20(key, std::span<const std::uint8_t, 16>(nonce.data(), 16))};
  // Bytes 16 to 23 land at positions 4 to 11, and positions 0 to 3 keep their zero from the
  // initializer.
  std::copy(nonce.begin() + 16, nonce.end(), parts.nonce.begin() + 4);
  return parts;
}

}  // namespace

Result<std::vector<std::uint8_t>> xchachaPolySeal(const Key32& key, const XAeadNonce& nonce,
                                                  std::span<const std::uint8_t> plaintext,
                                                  std::span<const std::uint8_t> aad) {
  XNonceParts parts = splitXNonce(key, nonce);
  return chachaPolySeal(parts.subkey, parts.nonce, plaintext, aad);
}

Result<std::vector<std::uint8_t>> xchachaPolyOpen(const Key32& key, const XAeadNonce& nonce,
                                                  std::span<const std::uint8_t> sealed,
                                                  std::span<const std::uint8_t> aad) {
  // The parts stay alive until the call below has returned, so the subkey is wiped only after its
  // last use, on success and failure alike.
  XNonceParts parts = splitXNonce(key, nonce);
  return chachaPolyOpen(parts.subkey, parts.nonce, sealed, aad);
}

}  // namespace velon::tunnelnet::crypto
