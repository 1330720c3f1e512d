/*
 * Computes BLAKE2s digests, keyed MACs and HMACs over a list of byte ranges, using libgcrypt. The
 * plain and keyed functions share one helper that picks the algorithm from the output size, while
 * HMAC drives a digest handle itself in two passes.
 */
#include "tunnelnet/crypto/blake2s.h"

#include <algorithm>

#include "base/gcrypt_init.h"
#include "tunnelnet/crypto/gcrypt_handles.h"
#include "tunnelnet/crypto/memory.h"

namespace velon::tunnelnet::crypto {

namespace {

Result<int> algorithmFor(std::size_t outLength) {
  switch (outLength) {
    case 16: return GCRY_MD_BLAKE2S_128;
    case 20: return GCRY_MD_BLAKE2S_160;
    case 28: return GCRY_MD_BLAKE2S_224;
    case 32: return GCRY_MD_BLAKE2S_256;
    default: return fail("blake2s: unsupported digest size " + std::to_string(outLength));
  }
}

// Reading finalizes the digest. The out span must not be longer than the algorithm's digest;
// callers choose both to match.
Status readDigest(gcry_md_hd_t md, int algorithm, std::span<std::uint8_t> out) {
  const unsigned char* digest = gcry_md_read(md, algorithm);
  if (digest == nullptr) return fail("blake2s: no digest");
  std::copy_n(digest, out.size(), out.begin());
  return {};
}

// Parts are hashed as one run of bytes, so {"ab", "c"} and {"a", "bc"} give the same digest;
// callers that need the boundaries must encode them.
Status digestInto(std::span<std::uint8_t> out, Bytes key, std::initializer_list<Bytes> parts) {
  int algorithm = VELON_TRY(algorithmFor(out.size()));
  if (key.size() > kBlake2sMaxKey) return fail("blake2s: key longer than 32 bytes");
  ensureGcrypt();
  gcry_md_hd_t raw = nullptr;
  gcry_error_t err = gcry_md_open(&raw, algorithm, 0);
  if (err != 0) return fail(gcryptError("blake2s", err));
  MdHandle md(raw);
  // The key must be set before the first write. An empty key means the plain, unkeyed hash.
  if (!key.empty()) {
    // libgcrypt takes the key of a BLAKE2 digest through setkey: the keyed mode of RFC 7693.
    err = gcry_md_setkey(md.get(), key.data(), key.size());
    if (err != 0) return fail(gcryptError("blake2s key", err));
  }
  for (Bytes part : parts) gcry_md_write(md.get(), part.data(), part.size());
  return readDigest(md.get(), algorithm, out);
}

}  // namespace

Result<std::vector<std::uint8_t>> blake2s(std::size_t outLength, Bytes key, std::initializer_list<Bytes> parts) {
  std::vector<std::uint8_t> out(outLength);
  VELON_TRY(digestInto(out, key, parts));
  return out;
}

Result<Hash32> blake2s256(std::initializer_list<Bytes> parts) {
  Hash32 out{};
  VELON_TRY(digestInto(out, {}, parts));
  return out;
}

Result<Mac16> blake2sMac(Bytes key, std::initializer_list<Bytes> parts) {
  // Without this check an empty key would silently produce an unkeyed hash, which anyone can
  // compute.
  if (key.empty()) return fail("blake2s mac: empty key");
  Mac16 out{};
  VELON_TRY(digestInto(out, key, parts));
  return out;
}

Result<Hash32> hmacBlake2s(Bytes key, std::initializer_list<Bytes> parts) {
  // RFC 2104 over the 64-byte BLAKE2s block; keys longer than a block are hashed first.
  constexpr std::size_t kBlock = 64;
  std::array<std::uint8_t, kBlock> inner{};
  std::array<std::uint8_t, kBlock> outer{};
  Hash32 shortKey{};
  Bytes k = key;
  if (k.size() > kBlock) {
    shortKey = VELON_TRY(blake2s256({key}));
    k = shortKey;
  }
  for (std::size_t i = 0; i < kBlock; ++i) {
    // Shorter keys are padded with zeros: with a 32-byte key, bytes 32 to 63 are 0x36 in inner and
    // 0x5c in outer.
    std::uint8_t b = i < k.size() ? k[i] : 0;
    inner[i] = b ^ 0x36;
    outer[i] = b ^ 0x5c;
  }
  // Only now, because k may view shortKey throughout the loop.
  wipe(shortKey);
  ensureGcrypt();
  gcry_md_hd_t raw = nullptr;
  gcry_error_t err = gcry_md_open(&raw, GCRY_MD_BLAKE2S_256, 0);
  if (err != 0) return fail(gcryptError("hmac-blake2s", err));
  MdHandle md(raw);
  gcry_md_write(md.get(), inner.data(), inner.size());
  for (Bytes part : parts) gcry_md_write(md.get(), part.data(), part.size());
  Hash32 innerDigest{};
  Hash32 out{};
  // The status is kept instead of returned at once, so the wipes below also run on failure.
  Status done = readDigest(md.get(), GCRY_MD_BLAKE2S_256, innerDigest);
  if (done) {
    // Reset empties the handle but keeps its algorithm, so the outer pass hashes only the outer
    // pad and the inner digest.
    gcry_md_reset(md.get());
    gcry_md_write(md.get(), outer.data(), outer.size());
    gcry_md_write(md.get(), innerDigest.data(), innerDigest.size());
    done = readDigest(md.get(), GCRY_MD_BLAKE2S_256, out);
  }
  wipe(inner);
  wipe(outer);
  wipe(innerDigest);
  if (!done) return fail(done.error());
  return out;
}

}  // namespace velon::tunnelnet::crypto
