#pragma once
// The port of the Linux test relay that the CTest fixture "linux_relay" starts for the Windows
// tests (see tests/support/linux_server_fixture.sh). Empty when the fixture is not there.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace velon::net::testing {

inline std::optional<std::uint16_t> linuxRelayPort() {
  const char* file = std::getenv("VELON_LINUX_RELAY_PORT_FILE");
  if (file == nullptr) return std::nullopt;
  std::ifstream in(file);
  unsigned port = 0;
  if (!(in >> port) || port == 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

inline constexpr const char* kNoLinuxRelay =
    "no Linux test relay: the fixture linux_relay needs build/linux/tools/test-relay/velon-test-relay "
    "(scripts/test.sh builds the linux flavour first)";

}  // namespace velon::net::testing
