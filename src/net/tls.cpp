/*
 * Looks the host up with the system resolver, connects over TCP and runs the TLS handshake on the
 * resulting stream.
 */
#include "net/tls.h"

#include "net/tcp.h"

namespace velon::net {

Result<std::unique_ptr<Stream>> dialTls(const Context& ctx, std::string_view host, std::uint16_t port,
                                        const TlsOptions& options) {
  std::unique_ptr<Stream> transport = VELON_TRY(dialTcp(ctx, host, port, systemLookup, options.tcp));
  return startTls(ctx, std::move(transport), options);
}

}  // namespace velon::net
