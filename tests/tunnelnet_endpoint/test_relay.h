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

// Written by the fixture script into the test's working directory.
inline constexpr const char* kFixtureRegionFile = "test-relay-region.json";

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
