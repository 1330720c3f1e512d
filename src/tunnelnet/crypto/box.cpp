/*
 * Seals and opens NaCl boxes, in one call or with a box key made beforehand. A call with a key
 * pair first derives the box key with X25519 and HSalsa20, then joins the same secretbox path as
 * the prepared key. There each message gets a fresh cipher stream, whose opening bytes key
 * Poly1305 and whose remainder encrypts or decrypts. Sealing encrypts before it computes the tag,
 * and opening checks the tag before it decrypts.
 */
#include "tunnelnet/crypto/box.h"

#include <algorithm>

#include "tunnelnet/crypto/cores.h"
#include "tunnelnet/crypto/gcrypt_handles.h"
#include "tunnelnet/crypto/memory.h"

namespace velon::tunnelnet::crypto {

namespace {

constexpr std::size_t kPolyKeySize = 32;

// The XSalsa20 stream for one message: the first 32 keystream bytes become the Poly1305 key,
// the rest encrypts the message (NaCl's secretbox layout).
struct SecretboxStream {
  explicit SecretboxStream(CipherHandle c) : cipher(std::move(c)) {}
  // A move copies the key array, so the source still holds the bytes until its own destructor
  // wipes them.
  SecretboxStream(SecretboxStream&&) = default;
  ~SecretboxStream() { wipe(polyKey); }
  CipherHandle cipher;
  // Must start as zeros: startStream encrypts this array in place, which leaves the bare keystream
  // in it.
  Key32 polyKey{};
};

Result<SecretboxStream> startStream(const Key32& key, const BoxNonce& nonce) {
  // The 24-byte nonce is split: bytes 0 to 15 go into the subkey, bytes 16 to 23 become the
  // Salsa20 nonce below.
  Key32 subkey = hsalsa20(key, std::span<const std::uint8_t, 16>(nonce.data(), 16));
  auto cipher = openCipher(GCRY_CIPHER_SALSA20, GCRY_CIPHER_MODE_STREAM, subkey);
  // Wiped before the result is checked, so that a failed open clears the subkey too.
  wipe(subkey);
  if (!cipher) return fail(cipher.error());
  SecretboxStream stream{std::move(*cipher)};
  gcry_error_t err = gcry_cipher_setiv(stream.cipher.get(), nonce.data() + 16, 8);
  if (err != 0) return fail(gcryptError("set salsa20 nonce", err));
  // Encrypting zeros yields the keystream itself.
  err = gcry_cipher_encrypt(stream.cipher.get(), stream.polyKey.data(), kPolyKeySize, nullptr, 0);
  if (err != 0) return fail(gcryptError("salsa20", err));
  // The cipher now stands at keystream byte 32, where the message has to begin; using it for
  // anything else first would shift the encryption.
  return stream;
}

Result<std::array<std::uint8_t, kBoxOverhead>> poly1305(const Key32& key,
                                                         std::span<const std::uint8_t> data) {
  auto mac = VELON_TRY(openMac(GCRY_MAC_POLY1305, key));
  gcry_error_t err = gcry_mac_write(mac.get(), data.data(), data.size());
  if (err != 0) return fail(gcryptError("poly1305", err));
  std::array<std::uint8_t, kBoxOverhead> tag{};
  std::size_t length = tag.size();
  err = gcry_mac_read(mac.get(), tag.data(), &length);
  if (err != 0 || length != tag.size()) return fail(gcryptError("poly1305 tag", err));
  return tag;
}

// Both sides reach the same key, since X25519 gives one shared secret for either pairing of
// private and public key.
Result<Key32> boxKey(const Key32& peerPublic, const Key32& ownPrivate) {
  Key32 shared = VELON_TRY(x25519(ownPrivate, peerPublic));
  Key32 key = boxKeyFromShared(shared);
  wipe(shared);
  return key;
}

Result<std::vector<std::uint8_t>> secretboxSeal(std::span<const std::uint8_t> message, const BoxNonce& nonce,
                                                const Key32& key) {
  auto stream = VELON_TRY(startStream(key, nonce));
  std::vector<std::uint8_t> sealed(kBoxOverhead + message.size());
  if (!message.empty()) {
    // Continues the stream after the Poly1305 key: a 100-byte message takes keystream bytes 32 to
    // 131 and gives 116 sealed bytes.
    gcry_error_t err = gcry_cipher_encrypt(stream.cipher.get(), sealed.data() + kBoxOverhead, message.size(),
                                           message.data(), message.size());
    if (err != 0) return fail(gcryptError("salsa20", err));
  }
  // The tag covers the ciphertext alone, also when that is empty.
  auto tag = VELON_TRY(poly1305(stream.polyKey, std::span(sealed).subspan(kBoxOverhead)));
  std::copy(tag.begin(), tag.end(), sealed.begin());
  return sealed;
}

Result<std::vector<std::uint8_t>> secretboxOpen(std::span<const std::uint8_t> sealed, const BoxNonce& nonce,
                                                const Key32& key) {
  // Keeps the subspan and first calls below in range; exactly 16 bytes passes and, with a valid
  // tag, opens to an empty message.
  if (sealed.size() < kBoxOverhead) return fail("box too short");
  auto stream = VELON_TRY(startStream(key, nonce));
  auto ciphertext = sealed.subspan(kBoxOverhead);
  auto tag = VELON_TRY(poly1305(stream.polyKey, ciphertext));
  // Compared in constant time, so that timing does not tell how many tag bytes matched.
  if (!equalConstantTime(tag, sealed.first(kBoxOverhead))) return fail("box authentication failed");
  std::vector<std::uint8_t> message(ciphertext.size());
  if (!message.empty()) {
    gcry_error_t err = gcry_cipher_decrypt(stream.cipher.get(), message.data(), message.size(),
                                           ciphertext.data(), ciphertext.size());
    if (err != 0) return fail(gcryptError("salsa20", err));
  }
  return message;
}

}  // namespace

Key32 boxKeyFromShared(const Key32& sharedSecret) {
  static constexpr std::array<std::uint8_t, 16> kZero{};
  return hsalsa20(sharedSecret, kZero);
}

// The key stays the caller's to wipe, and each box sealed under it needs its own nonce, because a
// repeated one reuses the keystream.
Result<std::vector<std::uint8_t>> boxSealWithKey(std::span<const std::uint8_t> message, const BoxNonce& nonce,
                                                 const Key32& boxKey) {
  return VELON_TRY_WRAP(secretboxSeal(message, nonce, boxKey), "seal box");
}

Result<std::vector<std::uint8_t>> boxOpenWithKey(std::span<const std::uint8_t> sealed, const BoxNonce& nonce,
                                                 const Key32& boxKey) {
  return VELON_TRY_WRAP(secretboxOpen(sealed, nonce, boxKey), "open box");
}

Result<std::vector<std::uint8_t>> boxSeal(std::span<const std::uint8_t> message, const BoxNonce& nonce,
                                          const Key32& peerPublic, const Key32& ownPrivate) {
  Key32 key = VELON_TRY_WRAP(boxKey(peerPublic, ownPrivate), "seal box");
  auto sealed = secretboxSeal(message, nonce, key);
  // Comes before the error check, so the key is cleared whether or not sealing succeeded.
  wipe(key);
  if (!sealed) return wrap(sealed.error(), "seal box");
  return sealed;
}

Result<std::vector<std::uint8_t>> boxOpen(std::span<const std::uint8_t> sealed, const BoxNonce& nonce,
                                          const Key32& peerPublic, const Key32& ownPrivate) {
  // Turns away short input before the costly X25519 step.
  if (sealed.size() < kBoxOverhead) return fail("open box: box too short");
  Key32 key = VELON_TRY_WRAP(boxKey(peerPublic, ownPrivate), "open box");
  auto message = secretboxOpen(sealed, nonce, key);
  wipe(key);
  if (!message) return wrap(message.error(), "open box");
  return message;
}

}  // namespace velon::tunnelnet::crypto
