#pragma once
// TLS client streams: OpenSSL with the system's CA store on Linux, Schannel with the Windows
// certificate store on Windows. Both send the server name (SNI) and check the certificate chain
// and that the certificate names the server, unless verification is switched off for tests.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/stream.h"
#include "net/tcp.h"

namespace velon::net {

struct TlsOptions {
  // The name sent as SNI and checked against the certificate. An IP literal is checked against
  // the certificate's IP addresses and not sent as SNI.
  std::string serverName;
  // Accepts any certificate. Only for test relays with self-signed certificates.
  bool insecureForTests = false;
  // The connection underneath.
  TcpOptions tcp;
};

// Runs the TLS handshake over an established transport and returns the encrypted stream, which
// owns the transport.
Result<std::unique_ptr<Stream>> startTls(const Context& ctx, std::unique_ptr<Stream> transport,
                                         const TlsOptions& options);

// dialTcp followed by startTls.
Result<std::unique_ptr<Stream>> dialTls(const Context& ctx, std::string_view host, std::uint16_t port,
                                        const TlsOptions& options);

}  // namespace velon::net
