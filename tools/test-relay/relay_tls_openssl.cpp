// TLS for the test relay on Linux: Asio's OpenSSL stream with a self-signed certificate.

#include <boost/asio/ssl.hpp>

#include "relay_core.h"
#include "self_signed.h"

namespace velon::testrelay::detail {

namespace ssl = boost::asio::ssl;

namespace {

class OpenSslTlsServer final : public TlsServer {
 public:
  // Construction does not read the certificate; load() does, because a constructor has no way to
  // return a Status.
  explicit OpenSslTlsServer(CertificatePem pem) : pem_(std::move(pem)), context_(ssl::context::tls_server) {}

  Status load() {
    error_code ec;
    // With the older protocols switched off, TLS 1.2 and later remain.
    context_.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                             ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                         ec);
    // Each step runs only if the one before it worked, so ec holds the first failure.
    if (!ec) context_.use_certificate_chain(asio::buffer(pem_.certificate), ec);
    if (!ec) context_.use_private_key(asio::buffer(pem_.privateKey), ssl::context::pem, ec);
    if (ec) return fail("load relay certificate: " + ec.message());
    return {};
  }

  void startSession(Core& core, tcp::socket socket) override {
    using Stream = ssl::stream<tcp::socket>;
    // The stream is tied to context_, which is why this object must outlast its sessions.
    auto session = std::make_shared<Session<Stream>>(core, Stream(std::move(socket), context_));
    // Tracked before the handshake, so stop() can also close a client that never finishes it.
    core.track(session);
    session->stream().async_handshake(ssl::stream_base::server, [session](error_code ec) {
      if (ec) return session->shut();
      session->run();
    });
  }

  std::string certificatePem() const override { return pem_.certificate; }

 private:
  CertificatePem pem_;
  ssl::context context_;
};

}  // namespace

Result<std::unique_ptr<TlsServer>> makeTlsServer(const std::vector<std::string>& names) {
  CertificatePem pem = VELON_TRY(makeSelfSignedCertificate(names));
  auto server = std::make_unique<OpenSslTlsServer>(std::move(pem));
  // A server whose certificate or key does not load is destroyed here and its error returned, so
  // the relay does not start with it.
  VELON_TRY(server->load());
  return std::unique_ptr<TlsServer>(std::move(server));
}

}  // namespace velon::testrelay::detail

namespace velon::testrelay {

bool tlsAvailable() { return true; }

}  // namespace velon::testrelay
