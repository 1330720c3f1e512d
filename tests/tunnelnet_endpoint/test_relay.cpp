/*
 * Provides a relay as a region to connect to and the dialer that suits it. Where the build can
 * serve TLS, or plain TCP is enough, the relay runs in this process and the result owns it;
 * otherwise the region describes a relay already running, whose port comes from a file. An empty
 * dialer means TLS, which restart() uses to repeat the same mode.
 */
#include "tunnelnet_endpoint/test_relay.h"

#include <cstdlib>
#include <fstream>

namespace velon::tunnelnet::testing {

Result<TestRelay> TestRelay::startLocal(bool tls, std::uint16_t port) {
  testrelay::RelayOptions options;
  options.tls = tls;
  options.port = port;
  TestRelay result;
  result.relay = VELON_TRY(testrelay::Relay::start(options));
  result.region = result.relay->region();
  if (!tls) result.dialer = derp::dialNodePlainForTests;
  return result;
}

Result<TestRelay> TestRelay::tls() {
  if (testrelay::tlsAvailable()) return startLocal(true, 0);
  // The fixture's relay runs with the program's defaults; only its port varies.
  const char* file = std::getenv(kFixturePortVariable);
  std::ifstream in(file != nullptr ? file : "");
  unsigned port = 0;
  // An unreadable file, text that is no number, 0 and values above 65535 all end in the same
  // error.
  if (!(in >> port) || port == 0 || port > 65535) return fail(kNoFixtureRelay);
  testrelay::RelayOptions defaults;
  derp::Node node;
  node.Name = std::to_string(defaults.regionID) + "a";
  node.RegionID = defaults.regionID;
  node.HostName = defaults.hostName;
  node.IPv4 = defaults.listenHost;
  node.DERPPort = static_cast<int>(port);
  node.InsecureForTests = true;
  TestRelay result;
  result.region.RegionID = defaults.regionID;
  result.region.RegionCode = defaults.regionCode;
  result.region.RegionName = defaults.regionName;
  result.region.Nodes.push_back(node);
  return result;
}

Result<TestRelay> TestRelay::local() { return startLocal(testrelay::tlsAvailable(), 0); }

Status TestRelay::restart() {
  if (!relay) return fail("the fixture's relay cannot be restarted");
  std::uint16_t port = relay->port();
  bool tls = !dialer;
  // Stopped first so that the new relay can take the port.
  relay->stop();
  relay.reset();
  auto again = VELON_TRY(startLocal(tls, port));
  relay = std::move(again.relay);
  return {};
}

}  // namespace velon::tunnelnet::testing
