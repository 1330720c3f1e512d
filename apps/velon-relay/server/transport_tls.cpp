// TLS with OpenSSL straight on the non-blocking socket. SSL_MODE_RELEASE_BUFFERS gives the
// record buffers back while a connection is idle, which is most of an idle client's memory.

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <memory>
#include <mutex>

#include "server/transport.h"

namespace velon::relay {

namespace {

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// Takes the oldest entry of the thread's OpenSSL error queue and drops the rest, so the text can
// be had once per failure: a second call for the same failure gives "unknown error".
std::string sslErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

constexpr const char* kTlsGroups = "X25519:P-256";

// Gives a complete context or an error; on an early return CtxPtr frees the half-built one. load()
// and reload() both come through here, so a reload passes the same checks as the first load.
Result<CtxPtr> makeContext(const std::string& certFile, const std::string& keyFile) {
  ERR_clear_error();
  CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return fail("make TLS context: " + sslErrorText());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Partial writes let SSL_write_ex return after one record with a count below the buffer's size,
  // which TlsTransport::write passes on. The moving-buffer mode lets a write that had to wait be
  // repeated from another address; without it OpenSSL refuses the repeat as a bad retry, even with
  // the same bytes.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                  SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // No session cache and no tickets: clients keep one long connection, and a ticket costs an
  // encryption per login and memory per client for nothing.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  // The key exchange is the relay's choice, not the machine's OpenSSL configuration's: X25519 is
  // the cheapest there is, P-256 for clients without it. (A configuration that prefers P-384
  // made every login cost three times as much, and every idle client a quarter more memory.)
  if (SSL_CTX_set1_groups_list(ctx.get(), kTlsGroups) != 1) return fail("set TLS groups: " + sslErrorText());
  // The file holds the server's own certificate first, then the intermediates that are sent along
  // with it.
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), certFile.c_str()) != 1) {
    return fail("load certificate " + certFile + ": " + sslErrorText());
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    return fail("load private key " + keyFile + ": " + sslErrorText());
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    return fail("private key " + keyFile + " does not belong to certificate " + certFile);
  }
  return ctx;
}

// Serves both directions: the accept or connect state set on the SSL beforehand decides which side
// of the handshake it plays. It owns the SSL but not the socket, since SSL_set_fd leaves closing
// the descriptor to the caller. The descriptor has to stay open as long as this object does I/O.
class TlsTransport final : public Transport {
 public:
  explicit TlsTransport(SslPtr ssl) : ssl_(std::move(ssl)) {}

  IoResult handshake() override {
    // SSL_get_error also looks at the thread's error queue. An entry left there by another
    // connection would turn a plain "would block" into a failure, so the queue is emptied before
    // each operation.
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_.get());
    if (r == 1) return {};
    return failure(r);
  }

  // Bytes of a decrypted record that did not fit in the buffer stay inside OpenSSL, where the
  // socket's readiness does not show them. Read until WantRead before waiting for the socket
  // again. A read can also end in WantWrite, when TLS has to send something first.
  IoResult read(std::span<std::uint8_t> buffer) override {
    ERR_clear_error();
    std::size_t n = 0;
    int r = SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &n);
    if (r == 1) return {IoResult::Status::Done, n};
    return failure(r);
  }

  // Hands each buffer to OpenSSL separately and adds up what was taken. With buffers of 100 and
  // 20000 bytes, the first is taken whole and the second gives one full record of 16384, so the
  // result is Done with 16484, and the caller goes on from that offset.
  IoResult write(std::span<const std::span<const std::uint8_t>> buffers) override {
    std::size_t total = 0;
    for (const auto& buffer : buffers) {
      ERR_clear_error();
      std::size_t n = 0;
      int r = SSL_write_ex(ssl_.get(), buffer.data(), buffer.size(), &n);
      if (r != 1) {
        IoResult out = failure(r);
        // Bytes taken earlier in this call must be reported, or the caller would send them twice.
        // The wait is not lost: the next write meets the same condition with total at 0 and
        // returns it. That write has to begin with the same bytes, because OpenSSL may already
        // hold an encrypted record of them.
        if (total > 0 && out.status != IoResult::Status::Failed && out.status != IoResult::Status::Closed) {
          return {IoResult::Status::Done, total};
        }
        out.bytes = total;
        return out;
      }
      total += n;
      // Going on to the next buffer after a short count would leave a gap in the stream.
      if (n < buffer.size()) break;
    }
    return {IoResult::Status::Done, total};
  }


 private:
  // Must directly follow the failed call on the same thread, as the answer depends on r and on the
  // error queue. Closed means that the peer ended TLS properly with a close_notify; a connection
  // that just breaks off falls under default and is Failed.
  IoResult failure(int r) {
    switch (SSL_get_error(ssl_.get(), r)) {
      case SSL_ERROR_WANT_READ:
        return {IoResult::Status::WantRead, 0};
      case SSL_ERROR_WANT_WRITE:
        return {IoResult::Status::WantWrite, 0};
      case SSL_ERROR_ZERO_RETURN:
        return {IoResult::Status::Closed, 0};
      default:
        ERR_clear_error();
        return {IoResult::Status::Failed, 0};
    }
  }

  SslPtr ssl_;
};

class FileTlsContext final : public TlsContext {
 public:
  FileTlsContext(std::string certFile, std::string keyFile, CtxPtr ctx)
      : certFile_(std::move(certFile)), keyFile_(std::move(keyFile)), ctx_(std::move(ctx)) {}

  Status reload() override {
    // Built before the lock is taken, so reading files does not hold up accept(), and a failure
    // returns while ctx_ is still untouched.
    CtxPtr fresh = VELON_TRY_WRAP(makeContext(certFile_, keyFile_), "reload certificate");
    std::lock_guard lock(mutex_);
    ctx_ = std::move(fresh);  // connections hold their own reference to the old one
    return {};
  }

  Result<std::unique_ptr<Transport>> accept(int fd) override {
    SslPtr ssl;
    {
      // SSL_new takes its own reference to the context, so the lock is needed for this step alone.
      std::lock_guard lock(mutex_);
      ssl.reset(SSL_new(ctx_.get()));
    }
    if (!ssl) return fail("start TLS: " + sslErrorText());
    if (SSL_set_fd(ssl.get(), fd) != 1) return fail("start TLS: " + sslErrorText());
    SSL_set_accept_state(ssl.get());
    return std::unique_ptr<Transport>(std::make_unique<TlsTransport>(std::move(ssl)));
  }

 private:
  std::string certFile_;
  std::string keyFile_;
  std::mutex mutex_;  // the login threads start TLS while a reload may swap the context
  CtxPtr ctx_;
};

class FileTlsClientContext final : public TlsClientContext {
 public:
  explicit FileTlsClientContext(CtxPtr ctx) : ctx_(std::move(ctx)) {}

  Result<std::unique_ptr<Transport>> connect(int fd, const std::string& serverName) override {
    ERR_clear_error();
    SslPtr ssl(SSL_new(ctx_.get()));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) return fail("start TLS: " + sslErrorText());
    // Used only as a parser: null means that serverName is not an IP literal and is treated as a
    // host name.
    ASN1_OCTET_STRING* ip = a2i_IPADDRESS(serverName.c_str());
    bool literal = ip != nullptr;
    ASN1_OCTET_STRING_free(ip);
    // Sets what the peer's certificate must carry; the comparison itself happens during the
    // handshake, so a wrong name shows up there and not as an error here. Without this step a
    // certificate for some other name from a trusted authority would pass. An address gets no SNI,
    // which is defined for host names only.
    if (literal) {
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), serverName.c_str()) != 1) {
        return fail("check TLS address: " + sslErrorText());
      }
    } else if (SSL_set_tlsext_host_name(ssl.get(), serverName.c_str()) != 1 ||
               SSL_set1_host(ssl.get(), serverName.c_str()) != 1) {
      return fail("check TLS name: " + sslErrorText());
    }
    SSL_set_connect_state(ssl.get());
    return std::unique_ptr<Transport>(std::make_unique<TlsTransport>(std::move(ssl)));
  }

 private:
  CtxPtr ctx_;
};

}  // namespace

Result<std::unique_ptr<TlsClientContext>> TlsClientContext::create(const std::string& caFile) {
  ERR_clear_error();
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return fail("make TLS context: " + sslErrorText());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A client context does not verify by default: the handshake would go on with an untrusted
  // chain. This covers the chain; connect() adds the name for each connection.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (caFile.empty()) {
    // OpenSSL counts missing default locations as success, so a system without authorities is
    // noticed only when handshakes fail.
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) return fail("load the system's TLS authorities: " + sslErrorText());
  } else if (SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr) != 1) {
    return fail("load TLS authorities from " + caFile + ": " + sslErrorText());
  }
  return std::unique_ptr<TlsClientContext>(std::make_unique<FileTlsClientContext>(std::move(ctx)));
}

Result<std::unique_ptr<TlsContext>> TlsContext::load(std::string certFile, std::string keyFile) {
  // Runs before the paths are moved into the object, which keeps them for reload().
  CtxPtr ctx = VELON_TRY(makeContext(certFile, keyFile));
  return std::unique_ptr<TlsContext>(
      std::make_unique<FileTlsContext>(std::move(certFile), std::move(keyFile), std::move(ctx)));
}

}  // namespace velon::relay
