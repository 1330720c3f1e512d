#include "server/openssl_x25519.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

namespace velon::relay {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Making a private key object derives its public key (a second multiplication), so each
// thread keeps the one it made last: the relay's own key, which every login uses.
struct CachedScalar {
  tunnelnet::Key32 scalar{};
  PkeyCtxPtr ctx;
};

thread_local CachedScalar cached;

EVP_PKEY_CTX* contextFor(const tunnelnet::Key32& scalar) {
  if (cached.ctx && cached.scalar == scalar) return cached.ctx.get();
  cached.ctx.reset();
  PkeyPtr own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()));
  if (!own) return nullptr;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  if (!ctx) return nullptr;
  cached.scalar = scalar;
  cached.ctx = std::move(ctx);
  return cached.ctx.get();
}

}  // namespace

Result<tunnelnet::Key32> opensslX25519(const tunnelnet::Key32& scalar, const tunnelnet::Key32& point) {
  ERR_clear_error();
  EVP_PKEY_CTX* ctx = contextFor(scalar);
  if (ctx == nullptr) return fail("x25519: make key");
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, point.data(), point.size()));
  tunnelnet::Key32 out{};
  std::size_t length = out.size();
  // OpenSSL refuses an all-zero shared secret itself.
  if (!peer || EVP_PKEY_derive_init(ctx) != 1 || EVP_PKEY_derive_set_peer(ctx, peer.get()) != 1 ||
      EVP_PKEY_derive(ctx, out.data(), &length) != 1 || length != out.size()) {
    ERR_clear_error();
    return fail("x25519: low-order point");
  }
  return out;
}

}  // namespace velon::relay
