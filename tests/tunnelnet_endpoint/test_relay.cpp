#include "tunnelnet_endpoint/test_relay.h"

#include "base/file.h"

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
  auto text = VELON_TRY_WRAP(readFile(kFixtureRegionFile), "read the fixture relay's region file");
  TestRelay result;
  result.region = VELON_TRY(derp::parseRegion(text));
  return result;
}

Result<TestRelay> TestRelay::local() { return startLocal(testrelay::tlsAvailable(), 0); }

Status TestRelay::restart() {
  if (!relay) return fail("the fixture's relay cannot be restarted");
  std::uint16_t port = relay->port();
  bool tls = !dialer;
  relay->stop();
  relay.reset();
  auto again = VELON_TRY(startLocal(tls, port));
  relay = std::move(again.relay);
  return {};
}

}  // namespace velon::tunnelnet::testing
