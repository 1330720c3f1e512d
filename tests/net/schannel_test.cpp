// Schannel against the Linux test relay's TLS (self-signed certificate), started by the CTest
// fixture linux_relay.

#include <gtest/gtest.h>

#include <iostream>

#include "linux_relay_fixture.h"
#include "net/http_client.h"
#include "net/tcp.h"
#include "net/tls.h"

namespace velon::net {
namespace {

// Each call starts a fresh 30 second budget, so a slow step does not eat into the time of the next
// one.
Context deadline() { return Context::background().withTimeout(std::chrono::seconds(30)); }

// Three probes and one download must share a connection, so this fails if the client drops a
// reusable TLS session between requests.
TEST(Schannel, ProbesTheTestRelayOverOneConnection) {
  auto port = testing::linuxRelayPort();
  if (!port) GTEST_SKIP() << testing::kNoLinuxRelay;
  HttpClient client({.insecureForTests = true});
  std::string base = "https://127.0.0.1:" + std::to_string(*port);
  for (int i = 0; i < 3; ++i) {
    auto probe = client.get(deadline(), base + "/derp/probe", 64 * 1024);
    ASSERT_TRUE(probe) << probe.error().text();
    EXPECT_EQ(probe->status, 200);
    EXPECT_TRUE(probe->body.empty());
  }
  auto list = client.get(deadline(), base + "/derpmap.json", 1 << 20);
  ASSERT_TRUE(list) << list.error().text();
  // The relay has to report the port it really listens on: for port 4433 the body must contain
  // "DERPPort":4433, with no space after the colon.
  EXPECT_NE(list->body.find("\"DERPPort\":" + std::to_string(*port)), std::string::npos) << list->body;
  EXPECT_EQ(client.connectionsOpened(), 1);
}

TEST(Schannel, VerificationRefusesASelfSignedCertificate) {
  auto port = testing::linuxRelayPort();
  if (!port) GTEST_SKIP() << testing::kNoLinuxRelay;
  // TCP is dialled on its own first, so that a relay that cannot be reached is not mistaken for a
  // refused certificate.
  auto transport = dialTcp(deadline(), "127.0.0.1", *port);
  ASSERT_TRUE(transport) << transport.error().text();
  auto tls = startTls(deadline(), std::move(*transport), TlsOptions{"127.0.0.1", false});
  ASSERT_FALSE(tls) << "Schannel accepted a self-signed certificate";
  EXPECT_NE(tls.error().text().find("certificate verify failed"), std::string::npos) << tls.error().text();
  std::cout << "refused as expected: " << tls.error().text() << "\n";
}

}  // namespace
}  // namespace velon::net
