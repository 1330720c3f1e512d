// This build of the test relay serves plain TCP only.

#include "relay_core.h"

namespace velon::testrelay {

bool tlsAvailable() { return false; }

namespace detail {

Result<std::unique_ptr<TlsServer>> makeTlsServer(const std::vector<std::string>&) {
  return fail("TLS is not available in this build of the test relay; use plain TCP");
}

}  // namespace detail
}  // namespace velon::testrelay
