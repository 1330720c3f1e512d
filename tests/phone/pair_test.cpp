// The pairing exchange against the bridge's own pairing manager, served on loopback.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/file.h"
#include "base/json.h"
#include "net/http_server.h"
#include "pairing/manager.h"
#include "pairing/uri.h"
#include "phone/bridge_file.h"
#include "phone/key_file.h"
#include "phone/pair_exchange.h"
#include "phone/phone_run.h"
#include "state/store.h"
#include "tunnelnet/endpoint/address.h"
#include "tunnelnet_endpoint/netns.h"

namespace velon::phone {
namespace {

using namespace std::chrono_literals;
using testing::runPhone;
using testing::TempDir;

// Each call draws a new node key and preshared key, so two calls give different texts; a test that
// compares addresses must keep one. The IP is derived from the key and has to follow it. The
// region lists no nodes: the exchange runs over loopback HTTP and needs no relay, but the URI
// parser refuses an address that names no region at all.
std::string bridgeAddressText() {
  tunnelnet::Address address;
  address.key = tunnelnet::generateNodePrivateKey().value().publicKey();
  address.psk = tunnelnet::generatePresharedKey().value();
  address.ip = tunnelnet::tunnelAddressFor(address.key);
  address.regions.push_back({.RegionID = 900, .RegionCode = "test", .RegionName = "Test"});
  return tunnelnet::formatAddress(address);
}

// Runs a real Manager over a store in bridgeDir behind an HTTP server, while the phone side works
// in phoneDir through runPhone. Tests can therefore check both ends of one exchange: what the
// command printed and saved, and what the store recorded. Members are destroyed in reverse order,
// so the server goes before the manager its handler was built from, and the folders go last.
class PairWithBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a fatal failure in SetUp also keeps the test body from running, so the tests may
    // use manager and server without checking them.
    if (!tunnelnet::testing::insideTestNamespace()) GTEST_SKIP() << tunnelnet::testing::kNamespaceSkipReason;
    auto opened = state::Store::Open(bridgeDir.sub("state"), "Test Bridge");
    ASSERT_TRUE(opened) << opened.error().text();
    store = *opened;
    address = bridgeAddressText();
    // The manager gets a function that reads the address member, not a fixed text, so the member
    // is filled in before any session begins.
    manager = std::make_unique<pairing::Manager>(store, [this] { return address; }, Logger::discard());
    server = std::make_unique<net::HttpServer>(pairing::Handler(*manager), pairing::serverOptions());
    // IPv4 loopback only, so that other loopback addresses refuse connections.
    auto listener = net::listenTcp("127.0.0.1", 0);
    ASSERT_TRUE(listener) << listener.error().text();
    // Port 0 let the system pick a free port. It must be read here, because the next step moves
    // the listener into the server.
    port = listener->port();
    ASSERT_TRUE(server->Serve(std::move(*listener)));
  }

  // A session whose URI offers these hosts at the server's port.
  std::string begin(const std::string& hosts = "127.0.0.1") {
    auto session = manager->Begin(hosts);
    EXPECT_TRUE(session) << session.error().text();
    // A failed Begin is recorded as a test failure but yields an empty URI instead of reading a
    // missing session; the search below then fails too, and the empty text is returned.
    std::string uri = session ? session->uri : "";
    // Begin writes the pairing port; the test server listens on an ephemeral one.
    std::string from = "&p=" + std::to_string(pairing::kPort) + "&";
    // The ampersands on both sides tie the match to the whole p parameter, so the same digits
    // elsewhere in the URI, or a longer number that starts with them, are left alone.
    std::size_t at = uri.find(from);
    EXPECT_NE(at, std::string::npos) << uri;
    if (at != std::string::npos) uri.replace(at, from.size(), "&p=" + std::to_string(port) + "&");
    return uri;
  }

  TempDir bridgeDir;
  TempDir phoneDir;
  std::shared_ptr<state::Store> store;
  std::string address;
  std::unique_ptr<pairing::Manager> manager;
  std::unique_ptr<net::HttpServer> server;
  std::uint16_t port = 0;
};

TEST_F(PairWithBridge, StoresTheBridgeAndTheBridgeStoresThePhone) {
  std::string uri = begin();
  // The blanks around the name are deliberate: the bridge must end up with "Test Phone", without
  // them.
  auto result = runPhone({"--dir", phoneDir.text(), "pair", uri, "--name", "  Test Phone "});
  ASSERT_EQ(result.status, kExitOk) << result.err;

  auto key = loadKey(phoneDir.text());
  ASSERT_TRUE(key) << key.error().text();
  // Derived from the key file the phone saved, so the comparison with the bridge's client entry
  // below shows that the key sent is the key kept.
  const std::string publicKey = key->publicKey().text();
  std::string via = "127.0.0.1:" + std::to_string(port);
  // Standard output carries two lines, first a JSON object and then a sentence for people. The
  // exact comparison pins both, and their order.
  EXPECT_EQ(result.out, "{\"bridgeName\":\"Test Bridge\",\"protocolVersion\":2}\n"
                        "Paired with \"Test Bridge\" through " + via + "; this phone is " + publicKey + ".\n");
  EXPECT_EQ(result.err, "");

  auto clients = store->Snapshot().clients;
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].publicKey, publicKey);
  EXPECT_EQ(clients[0].name, "Test Phone");

  auto bridge = loadBridge(phoneDir.text());
  ASSERT_TRUE(bridge) << bridge.error().text();
  EXPECT_EQ(bridge->bridgeName, "Test Bridge");
  EXPECT_EQ(bridge->address, address);
  EXPECT_EQ(bridge->protocolVersion, 2);
  EXPECT_EQ(bridge->hosts, std::vector<std::string>{"127.0.0.1"});
  // The port comes from the URI that begin rewrote, so it is the ephemeral one and not
  // pairing::kPort.
  EXPECT_EQ(bridge->port, port);
  EXPECT_EQ(bridge->pairedVia, via);

  // The code was used up: pairing again with the same URI is refused by the bridge.
  auto again = runPhone({"--dir", phoneDir.text(), "pair", uri});
  EXPECT_EQ(again.status, kExitRefused);
  EXPECT_EQ(again.err, "Error: the bridge refused the pairing: no pairing in progress; run velon-companion pair\n");
}

TEST_F(PairWithBridge, ShowsTheBridgesRefusalAndKeepsNothing) {
  struct Case {
    std::string label;
    std::function<std::string()> uri;
    std::string message;
  };
  // The URIs are functions called inside the loop, not ready texts. The first case needs a manager
  // without a session, and building the second case's URI up front would already have opened one.
  const std::vector<Case> cases = {
      {"no session open",
       [&] { return pairing::pairingURI({address, "0123456789abcdefghijkl", {"127.0.0.1"}, "Test Bridge", port}); },
       "no pairing in progress; run velon-companion pair"},
      {"a code replaced by a later session",
       [&] {
         // The second begin replaces the session, so the first URI is still well formed but
         // carries a code the manager no longer accepts. That gives a different message from
         // having no session.
         std::string first = begin();
         begin();
         return first;
       },
       "pairing code does not match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new folder for each case, so that the check for a missing bridge file speaks about this
    // run alone.
    TempDir dir;
    auto result = runPhone({"--dir", dir.text(), "pair", c.uri()});
    EXPECT_EQ(result.status, kExitRefused);
    EXPECT_EQ(result.err, "Error: the bridge refused the pairing: " + c.message + "\n");
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / kBridgeFileName));
  }
  EXPECT_TRUE(store->Snapshot().clients.empty());
}

// Two dead hosts come before the live one. The phone has to move on after each refused connection,
// and the record keeps the full list in the URI's order while pairedVia names the host that
// answered.
TEST_F(PairWithBridge, TriesTheHostsInOrder) {
  // Nothing listens on 127.0.0.2 and 127.0.0.3: those connections are refused at once.
  std::string uri = begin("127.0.0.2,127.0.0.3,127.0.0.1");
  auto result = runPhone({"--dir", phoneDir.text(), "pair", uri});
  ASSERT_EQ(result.status, kExitOk) << result.err;
  auto bridge = loadBridge(phoneDir.text());
  ASSERT_TRUE(bridge);
  EXPECT_EQ(bridge->pairedVia, "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(bridge->hosts, (std::vector<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.1"}));
  EXPECT_EQ(store->Snapshot().clients.size(), 1u);
}

TEST_F(PairWithBridge, NamesEveryHostItCouldNotReach) {
  std::string uri = begin("127.0.0.2,127.0.0.3");
  auto result = runPhone({"--dir", phoneDir.text(), "pair", uri});
  EXPECT_EQ(result.status, kExitError);
  std::string p = std::to_string(port);
  // rfind with position 0 returns 0 exactly when the text starts with the prefix. The reason after
  // each host comes from the failed connection and is not pinned; the two hosts and their order
  // are.
  EXPECT_EQ(result.err.rfind("Error: reach the bridge on the local network: 127.0.0.2:" + p + ": ", 0), 0u) << result.err;
  EXPECT_NE(result.err.find("; 127.0.0.3:" + p + ": "), std::string::npos) << result.err;
  EXPECT_FALSE(std::filesystem::exists(phoneDir.path() / kBridgeFileName));
  EXPECT_TRUE(store->Snapshot().clients.empty());
}

// The URI has a version but no code. Parsing comes before the key is made, so a mistyped URI
// leaves no key file behind.
TEST_F(PairWithBridge, ABadURIStopsBeforeAnythingIsMadeOrSent) {
  auto result = runPhone({"--dir", phoneDir.text(), "pair", "velon://bridge/pair?v=1"});
  EXPECT_EQ(result.status, kExitError);
  EXPECT_EQ(result.err, "Error: invalid pairing URI: parameter \"c\" is missing\n");
  EXPECT_FALSE(std::filesystem::exists(phoneDir.path() / kKeyFileName));
}

// Servers that are not a bridge's pairing endpoint, on the URI's first host.
TEST(PairWithSomethingElse, SaysTheAnswerIsNotABridges) {
  if (!tunnelnet::testing::insideTestNamespace()) GTEST_SKIP() << tunnelnet::testing::kNamespaceSkipReason;
  struct Case {
    std::string label;
    net::HttpServerResponse answer;
    std::string error;
  };
  // The cases go from a wrong status to a body that cannot be used. "[1,2]" is valid JSON but not
  // an object, and the last body is one byte over kMaxPairAnswerBytes, the shortest that must be
  // refused for its length.
  const std::vector<Case> cases = {
      {"a 404 page", net::textResponse(404, "404 page not found"), "answered 404 Not Found, not as a bridge would"},
      {"JSON that is not a pairing answer", {200, {}, "[1,2]"}, "decode the answer from "},
      {"not JSON", {200, {}, "<html>"}, "decode the answer from "},
      {"an answer too long to be one", {200, {}, std::string(kMaxPairAnswerBytes + 1, ' ')}, "is too long for a pairing answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The handler holds a reference to the case, which is sound because the server is local to the
    // loop body and is gone before the next case.
    net::HttpServer server([&c](const net::HttpServerRequest&) { return c.answer; });
    auto listener = net::listenTcp("127.0.0.1", 0);
    ASSERT_TRUE(listener);
    std::uint16_t port = listener->port();
    ASSERT_TRUE(server.Serve(std::move(*listener)));
    // The code has the required 22 characters, so the URI parses and the request really goes out;
    // otherwise the error would come from the parser.
    std::string uri = pairing::pairingURI({bridgeAddressText(), "0123456789abcdefghijkl", {"127.0.0.1"}, "B", port});
    TempDir dir;
    auto result = runPhone({"--dir", dir.text(), "pair", uri});
    // Nothing here is a bridge's refusal, so the status is kExitError and not kExitRefused.
    EXPECT_EQ(result.status, kExitError);
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / kBridgeFileName));
  }
}

TEST(PairWithSomethingElse, GivesUpOnAHostThatNeverAnswers) {
  if (!tunnelnet::testing::insideTestNamespace()) GTEST_SKIP() << tunnelnet::testing::kNamespaceSkipReason;
  // Connections complete in the backlog, but nobody reads or answers.
  auto listener = net::listenTcp("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  std::string uri =
      pairing::pairingURI({bridgeAddressText(), "0123456789abcdefghijkl", {"127.0.0.1"}, "B", listener->port()});
  TempDir dir;
  // One second is the smallest timeout the command line accepts, which keeps the wait short.
  auto result = runPhone({"--dir", dir.text(), "--timeout", "1", "pair", uri});
  EXPECT_EQ(result.status, kExitError);
  // The wording is "pair with", not "reach": the connection was made, and the failure came while
  // waiting for the answer. The listener has to stay in scope until here, or the connection would
  // be refused instead.
  EXPECT_EQ(result.err.rfind("Error: pair with the bridge at 127.0.0.1:" + std::to_string(listener->port()) + ": ", 0), 0u)
      << result.err;
  EXPECT_NE(result.err.find("deadline exceeded"), std::string::npos) << result.err;
}

TEST(PairRequest, CarriesTheKeyTheNameAndTheProof) {
  auto json = parseJson(encodePairRequest("nodekey:ab", "Büro <1>", "proof"));
  ASSERT_TRUE(json);
  EXPECT_EQ(toWireJson(*json), "{\"publicKey\":\"nodekey:ab\",\"name\":\"Büro \\u003c1\\u003e\",\"proof\":\"proof\"}");
}

}  // namespace
}  // namespace velon::phone
