// TLS client on OpenSSL. The engine works on memory buffers and the bytes travel through the
// transport stream, so the transport's cancellation and deadlines apply to TLS as well.

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/tls.h"

namespace velon::net {

namespace {

// These deleters let an early return in startTls free whatever OpenSSL objects it has made so far.
struct SslCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Empties this thread's OpenSSL error queue, oldest entry first, joining the texts with "; ". A
// second call right after finds nothing and yields the fallback text.
std::string openSslErrors() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? "unknown TLS error" : text;
}

bool isIpLiteral(const std::string& name) {
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(name.c_str());
  if (ip == nullptr) return false;
  ASN1_OCTET_STRING_free(ip);
  return true;
}

// The engine reads ciphertext from in_ and leaves its own in out_; flushLocked and
// pullFromTransport carry the bytes to and from the transport. Where both locks are needed,
// writer_ is taken before engine_. engine_ is not held during transport calls, so a reader waiting
// for the peer does not stop a writer.
class OpenSslStream final : public Stream {
 public:
  OpenSslStream(std::unique_ptr<Stream> transport, SslCtxPtr sslCtx, SslPtr ssl, BIO* in, BIO* out)
      : transport_(std::move(transport)), sslCtx_(std::move(sslCtx)), ssl_(std::move(ssl)), in_(in), out_(out) {}

  ~OpenSslStream() override { transport_->close(); }

  Status handshake(const Context& ctx, bool verify) {
    for (;;) {
      int rc = 0;
      int err = 0;
      {
        std::lock_guard lock(engine_);
        // SSL_get_error also looks at this thread's error queue, so an entry left by an earlier
        // call would be taken for a failure of this one.
        ERR_clear_error();
        rc = SSL_do_handshake(ssl_.get());
        err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), rc);
      }
      {
        // Flushed before the result is looked at: the step that completes the handshake may have
        // produced our last message, and a failing one an alert for the peer.
        std::lock_guard writer(writer_);
        VELON_TRY(flushLocked(ctx));
      }
      if (rc == 1) return {};
      if (err != SSL_ERROR_WANT_READ) {
        // The verify result names the cause more precisely than the error queue. It counts only
        // when verifying, since without that a bad chain is recorded but does not stop the
        // handshake.
        long verifyResult = SSL_get_verify_result(ssl_.get());
        if (verify && verifyResult != X509_V_OK) {
          return fail("certificate verify failed: " + std::string(X509_verify_cert_error_string(verifyResult)));
        }
        return fail(openSslErrors());
      }
      VELON_TRY(pullFromTransport(ctx));
    }
  }

  Result<std::size_t> readSome(const Context& ctx, std::span<std::uint8_t> buffer) override {
    for (;;) {
      int err = 0;
      std::size_t n = 0;
      bool outputPending = false;
      {
        std::lock_guard lock(engine_);
        ERR_clear_error();
        int rc = SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &n);
        err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), rc);
        // Only noted here and sent after engine_ is released: taking writer_ while holding engine_
        // could deadlock with writeAll, which takes them in the opposite order.
        outputPending = BIO_ctrl_pending(out_) > 0;
      }
      if (outputPending) {
        // Post-handshake messages may need an answer; it must leave in order with our records.
        std::lock_guard writer(writer_);
        VELON_TRY(flushLocked(ctx));
      }
      if (err == SSL_ERROR_NONE) return n;
      // The peer's close_notify, the orderly end of a TLS stream.
      if (err == SSL_ERROR_ZERO_RETURN) return fail(kEndOfFile);
      if (err != SSL_ERROR_WANT_READ) return fail(Error::wrap(Error(openSslErrors()), "tls read"));
      VELON_TRY(pullFromTransport(ctx));
    }
  }

  Status writeAll(const Context& ctx, std::span<const std::uint8_t> data) override {
    // Held from encryption until the records are sent, so a flush from readSome cannot slip in
    // between. All of data is encrypted into memory before the first byte leaves.
    std::lock_guard writer(writer_);
    {
      std::lock_guard lock(engine_);
      while (!data.empty()) {
        ERR_clear_error();
        std::size_t n = 0;
        // Memory buffers never push back, so a write either completes or fails for good.
        if (SSL_write_ex(ssl_.get(), data.data(), data.size(), &n) != 1) {
          return fail(Error::wrap(Error(openSslErrors()), "tls write"));
        }
        data = data.subspan(n);
      }
    }
    return flushLocked(ctx);
  }

  // Takes neither lock, so it can wake a writer that is blocked in the transport while holding
  // writer_.
  void close() override { transport_->close(); }
  std::optional<StreamAddresses> addresses() const override { return transport_->addresses(); }
  std::optional<std::chrono::milliseconds> userTimeout() const override { return transport_->userTimeout(); }

 private:
  // Sends what the engine produced. Callers hold writer_, so records leave in the order made.
  Status flushLocked(const Context& ctx) {
    std::vector<std::uint8_t> pending;
    {
      std::lock_guard lock(engine_);
      std::size_t size = BIO_ctrl_pending(out_);
      // Another thread may have flushed since the caller saw output pending.
      if (size == 0) return {};
      pending.resize(size);
      int got = BIO_read(out_, pending.data(), static_cast<int>(size));
      pending.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    }
    // The bytes have left out_ by now, so a failed send cannot be repeated and leaves a gap in the
    // record stream.
    return transport_->writeAll(ctx, pending);
  }

  // Reads whatever the transport has and hands it to the engine.
  Status pullFromTransport(const Context& ctx) {
    // Limits one pull, not a record: of 20000 waiting bytes at most 16384 come now and the rest on
    // a later pull. Callers retry the engine after each pull, so a record may arrive in pieces.
    std::uint8_t raw[16384];
    std::size_t n = VELON_TRY(transport_->readSome(ctx, raw));
    std::lock_guard lock(engine_);
    if (BIO_write(in_, raw, static_cast<int>(n)) != static_cast<int>(n)) {
      return fail("tls: out of memory");
    }
    return {};
  }

  std::unique_ptr<Stream> transport_;
  SslCtxPtr sslCtx_;
  SslPtr ssl_;
  BIO* in_;   // owned by ssl_
  BIO* out_;  // owned by ssl_
  // Guards ssl_ and its two buffers: an SSL object must not be used by two threads at once, even
  // for one read and one write.
  std::mutex engine_;
  std::mutex writer_;
};

}  // namespace

Result<std::unique_ptr<Stream>> startTls(const Context& ctx, std::unique_ptr<Stream> transport,
                                         const TlsOptions& options) {
  SslCtxPtr sslCtx(SSL_CTX_new(TLS_client_method()));
  if (!sslCtx) return fail("tls handshake: " + openSslErrors());
  SSL_CTX_set_min_proto_version(sslCtx.get(), TLS1_2_VERSION);
  bool verify = !options.insecureForTests;
  if (verify) {
    // A fresh context per connection reads the CA store as it is now (and honours
    // SSL_CERT_FILE/SSL_CERT_DIR, which tests use to trust their own certificate).
    if (SSL_CTX_set_default_verify_paths(sslCtx.get()) != 1) {
      return fail("tls handshake: load CA certificates: " + openSslErrors());
    }
    SSL_CTX_set_verify(sslCtx.get(), SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(sslCtx.get(), SSL_VERIFY_NONE, nullptr);
  }

  // SSL_new copies the protocol and verify settings from the context, so they have to be set
  // before this point.
  SslPtr ssl(SSL_new(sslCtx.get()));
  if (!ssl) return fail("tls handshake: " + openSslErrors());
  BioPtr in(BIO_new(BIO_s_mem()));
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!in || !out) return fail("tls handshake: " + openSslErrors());
  // An empty input buffer means "wait for more", not end of stream.
  BIO_set_mem_eof_return(in.get(), -1);
  BIO_set_mem_eof_return(out.get(), -1);

  const std::string& name = options.serverName;
  bool ipLiteral = isIpLiteral(name);
  if (!name.empty() && !ipLiteral && SSL_set_tlsext_host_name(ssl.get(), name.c_str()) != 1) {
    return fail("tls handshake: set server name: " + openSslErrors());
  }
  if (verify) {
    // Without a name only the chain would be checked, and a valid certificate for any other host
    // would pass.
    if (name.empty()) return fail("tls handshake: no server name to verify");
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    int ok = ipLiteral ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                       : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    if (ok != 1) return fail("tls handshake: set expected server name: " + openSslErrors());
  }
  SSL_set_connect_state(ssl.get());
  // SSL_set_bio takes ownership of both buffers, so the smart pointers let go first to avoid a
  // double free. The raw pointers stay valid as long as ssl does.
  BIO* inRaw = in.release();
  BIO* outRaw = out.release();
  SSL_set_bio(ssl.get(), inRaw, outRaw);

  auto stream = std::make_unique<OpenSslStream>(std::move(transport), std::move(sslCtx), std::move(ssl), inRaw, outRaw);
  // The stream already owns the transport here, so a failed handshake destroys it and closes the
  // connection.
  VELON_TRY_WRAP(stream->handshake(ctx, verify), "tls handshake");
  return std::unique_ptr<Stream>(std::move(stream));
}

}  // namespace velon::net
