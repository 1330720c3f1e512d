/*
 * Builds the TLS variant of the server, which differs from the plain one only in wrapping each
 * accepted socket and completing a handshake before the first HTTP read.
 */
#include <boost/asio/ssl.hpp>

#include "test_server_impl.h"

namespace velon::net::testing {

namespace ssl = boost::asio::ssl;

TestHttpServer::TestHttpServer(TestRoute route, const std::string& certificatePem, const std::string& privateKeyPem)
    : impl_(std::make_unique<Impl>(std::move(route))) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  // Unusable PEM throws here, before listen() has started a thread.
  context->use_certificate_chain(asio::buffer(certificatePem));
  context->use_private_key(asio::buffer(privateKeyPem), ssl::context::pem);
  impl_->startSession = [impl = impl_.get(), context](tcp::socket socket) {
    using Stream = ssl::stream<tcp::socket>;
    auto session = std::make_shared<TestSession<Stream>>(*impl, Stream(std::move(socket), *context));
    startTestSession(*impl, session);
    session->stream().async_handshake(ssl::stream_base::server, [session, context](error_code ec) {
      // A client that rejects the certificate ends here, already counted as accepted but with no
      // request served.
      if (ec) return session->shut();
      session->run();
    });
  };
  impl_->listen();
}

}  // namespace velon::net::testing
