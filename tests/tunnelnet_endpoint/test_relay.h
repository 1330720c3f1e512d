#pragma once
// The relay the endpoint tests meet through. On Linux a TLS test relay in this process. Under
// Wine this build has no TLS server, so the TLS tests use the Linux relay that the CTest fixture
// started (its region file beside the test), and the others an in-process plain-TCP relay with
// a plain dialer.

#include <memory>
#include <string>

#include "relay.h"
#include "tunnelnet/derp/client.h"
#include "tunnelnet/derp/derpmap.h"

namespace velon::tunnelnet::testing {

// The CTest fixture "linux_relay" (tests/net) writes the port of the Linux relay it started to
// the file this variable names.
inline constexpr const char* kFixturePortVariable = "VELON_LINUX_RELAY_PORT_FILE";
inline constexpr const char* kNoFixtureRelay =
    "no TLS test relay: this build serves no TLS and the fixture linux_relay did not start the Linux "
    "velon-test-relay (scripts/test.sh builds the linux flavour first)";

struct TestRelay {
  std::unique_ptr<testrelay::Relay> relay;  // null for the fixture's relay
  derp::Region region;
  derp::Dialer dialer;  // empty: TLS

  // TLS: in this process where the build can serve it, else the fixture's relay.
  static Result<TestRelay> tls();
  // In this process; TLS where available, else plain TCP with a plain dialer.
  static Result<TestRelay> local();
  // Stops an in-process relay and starts a new one on the same port.
  Status restart();
  bool restartable() const { return relay != nullptr; }

 private:
  static Result<TestRelay> startLocal(bool tls, std::uint16_t port);
};

}  // namespace velon::tunnelnet::testing
