// Commands through the tunnel: the phone's endpoint, a test relay and a bridge endpoint that
// answers on port 4100 as the bridge does.

#include <gtest/gtest.h>

#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "phone/bridge_file.h"
#include "phone/bridge_stand_in.h"
#include "phone/key_file.h"
#include "phone/phone_run.h"
#include "tunnelnet/endpoint/address.h"
#include "tunnelnet_endpoint/netns.h"
#include "tunnelnet_endpoint/test_relay.h"

namespace velon::phone {
namespace {

using namespace std::chrono_literals;
using testing::BridgeStandIn;
using testing::RunResult;
using testing::StandInMode;
using testing::StandInOptions;
using testing::TempDir;
using tunnelnet::testing::TestRelay;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

class CommandsThroughTheTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tunnelnet::testing::insideTestNamespace()) GTEST_SKIP() << tunnelnet::testing::kNamespaceSkipReason;
    auto local = TestRelay::local();
    ASSERT_TRUE(local) << local.error().text();
    relay = std::move(*local);
    auto key = loadOrCreateKey(dir.text());
    ASSERT_TRUE(key) << key.error().text();
    phoneKey = key->publicKey().text();
    env.tuneTunnel = [this](tunnelnet::EndpointOptions& options) {
      options.relayDialer = relay.dialer;
      options.relayTiming.backoffMin = 20ms;
      options.relayTiming.backoffMax = 200ms;
      options.wireguardTimers.rekeyTimeout = 300ms;
      options.wireguardTimers.rekeyTimeoutJitter = 10ms;
    };
  }

  // Starts the stand-in with this phone paired and stores it as the phone's bridge.
  void startBridge(StandInOptions options = {}) {
    if (options.pairedKeys.empty() && !options.admitAll) options.pairedKeys = {phoneKey};
    auto started = BridgeStandIn::start(relay, std::move(options));
    ASSERT_TRUE(started) << started.error().text();
    bridge = std::move(*started);
    storeAddress(bridge->addressText());
  }

  void storeAddress(const std::string& address) {
    PairedBridge paired;
    paired.bridgeName = "Stand-in Bridge";
    paired.address = address;
    paired.protocolVersion = 2;
    paired.hosts = {"127.0.0.1"};
    paired.port = 20389;
    ASSERT_TRUE(saveBridge(dir.text(), paired));
  }

  RunResult phone(std::vector<std::string> args) {
    args.insert(args.begin(), {"--dir", dir.text()});
    return testing::runPhone(args, env);
  }

  TempDir dir;
  TestRelay relay;
  std::string phoneKey;
  Environment env;
  std::unique_ptr<BridgeStandIn> bridge;
};

TEST_F(CommandsThroughTheTunnel, InfoPrintsTheAnswerAsReceivedAndWhatItMeans) {
  startBridge();
  auto result = phone({"info"});
  ASSERT_EQ(result.status, kExitOk) << result.err;
  EXPECT_EQ(result.err, "");

  auto received = bridge->commands();
  ASSERT_EQ(received.size(), 1u);
  const protocol::Command& command = received[0];
  EXPECT_EQ(command.version, 2);
  EXPECT_EQ(command.action, "info");
  EXPECT_TRUE(command.target.empty());
  EXPECT_EQ(command.expiresAt - command.issuedAt, std::chrono::nanoseconds(60s));
  EXPECT_LE(command.issuedAt, now());

  protocol::Response expected;
  expected.version = 2;
  expected.id = command.id;
  expected.ok = true;
  expected.bridge = protocol::BridgeInfo{"Stand-in Bridge", "2.0.2", 2, bridge->addressText()};
  EXPECT_EQ(lines(result.out),
            (std::vector<std::string>{protocol::encodeResponse(expected), "Bridge \"Stand-in Bridge\": version 2.0.2, protocol 2."}));
}

TEST_F(CommandsThroughTheTunnel, EachActionCarriesItsFields) {
  StandInOptions options;
  options.act = [](const protocol::Command& command) {
    protocol::Response response;
    if (command.action == "status") {
      response.awake = true;
      response.responseTimeMs = 4;
    }
    return response;
  };
  startBridge(std::move(options));
  const std::string extra = tunnelnet::generateNodePrivateKey().value().publicKey().text();
  struct Case {
    std::vector<std::string> args;
    protocol::Target target;
    std::vector<std::string> keys;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {{"wake", "--mac", "aa:bb:cc:dd:ee:ff", "--address", "192.168.1.255", "--port", "7"},
       {.address = "192.168.1.255", .port = 7, .macAddress = "aa:bb:cc:dd:ee:ff"}, {},
       "The bridge sent the wake packet for aa:bb:cc:dd:ee:ff."},
      {{"status", "--address", "192.168.1.20"}, {.address = "192.168.1.20"}, {},
       "192.168.1.20 is awake (answered in 4 ms)."},
      {{"--command", "lock", "companion", "--address", "192.168.1.20"},
       {.address = "192.168.1.20", .companionCommand = "lock"}, {},
       "The bridge passed the command \"lock\" on to 192.168.1.20."},
      {{"authorize_keys", "--keys", extra}, {}, {extra}, "The bridge now accepts 1 extra key for this phone."},
      {{"authorize_keys"}, {}, {}, "The bridge cleared this phone's extra keys."},
      {{"unpair"}, {}, {}, "The bridge unpaired this phone."},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.args[0] + " " + std::to_string(i));
    auto result = phone(c.args);
    ASSERT_EQ(result.status, kExitOk) << result.err;
    auto received = bridge->commands();
    ASSERT_EQ(received.size(), i + 1);
    EXPECT_EQ(received.back().target, c.target);
    EXPECT_EQ(received.back().publicKeys, c.keys);
    auto out = lines(result.out);
    ASSERT_EQ(out.size(), 2u) << result.out;
    EXPECT_EQ(out[1], c.summary);
  }
  // The stand-in's replay cache refuses a reused id: every command above had its own.
  std::set<std::string> ids;
  for (const auto& command : bridge->commands()) ids.insert(command.id);
  EXPECT_EQ(ids.size(), cases.size());
}

TEST_F(CommandsThroughTheTunnel, ARefusalIsPrintedAndEndsWithStatus3) {
  struct Case {
    std::string label;
    StandInOptions options;
    std::vector<std::string> args;
    std::string summary;
  };
  StandInOptions failing;
  failing.act = [](const protocol::Command&) {
    protocol::Response response;
    response.code = "command_failed";
    response.error = "no route to host";
    return response;
  };
  StandInOptions revoked;
  revoked.admitAll = true;
  revoked.pairedKeys = {"nodekey:" + std::string(64, '0')};
  std::vector<Case> cases = {
      {"a failed action", failing, {"status", "--address", "192.168.1.20"},
       "The bridge refused the command: no route to host (command_failed)."},
      {"a phone the bridge no longer knows", revoked, {"info"},
       "The bridge refused the command: this phone is not paired with the bridge (not_paired)."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    startBridge(std::move(c.options));
    auto result = phone(c.args);
    EXPECT_EQ(result.status, kExitRefused) << result.err;
    auto out = lines(result.out);
    ASSERT_EQ(out.size(), 2u) << result.out;
    auto response = protocol::decodeResponse(out[0]);
    ASSERT_TRUE(response) << out[0];
    EXPECT_FALSE(response->ok);
    EXPECT_EQ(out[1], c.summary);
  }
}

TEST_F(CommandsThroughTheTunnel, NothingWaitsForever) {
  struct Case {
    std::string label;
    StandInMode mode;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a bridge that reads and never answers", StandInMode::Silent, "Error: no answer from the bridge in time\n"},
      {"a bridge that hangs up", StandInMode::Hangup, "Error: the bridge closed the connection without an answer\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    startBridge({.mode = c.mode});
    auto result = phone({"--timeout", "2", "info"});
    EXPECT_EQ(result.status, kExitError);
    EXPECT_EQ(result.err, c.error);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(bridge->commands().size(), 1u);
  }

  SCOPED_TRACE("a bridge that is gone from its relay");
  std::string address = bridge->addressText();
  bridge.reset();
  storeAddress(address);
  auto result = phone({"--timeout", "2", "info"});
  EXPECT_EQ(result.status, kExitError);
  EXPECT_EQ(result.err.rfind("Error: the bridge did not answer through its relay in time (is it running and connected?): ", 0), 0u)
      << result.err;
}

TEST_F(CommandsThroughTheTunnel, CtrlCEndsAWaitingCommand) {
  startBridge({.mode = StandInMode::Silent});
  env.ctx = Context::background().withCancel();
  std::thread interrupt([this] {
    // Once the command has arrived the phone is waiting for the answer.
    for (int i = 0; i < 2000 && bridge->commands().empty(); ++i) std::this_thread::sleep_for(10ms);
    env.ctx.cancel();
  });
  auto result = phone({"info"});
  interrupt.join();
  EXPECT_EQ(result.status, kExitError);
  EXPECT_EQ(result.err, "Error: no answer from the bridge: context canceled\n");
}

TEST_F(CommandsThroughTheTunnel, ARegionFileReplacesTheRegionsOfTheAddress) {
  startBridge();
  // The stored address sends the phone to a relay that is not there.
  auto address = tunnelnet::parseAddress(bridge->addressText());
  ASSERT_TRUE(address);
  tunnelnet::derp::Region real = address->regions.front();
  tunnelnet::derp::Region dead = real;
  dead.Nodes.front().DERPPort = 1;
  address->regions = {dead};
  storeAddress(tunnelnet::formatAddress(*address));

  auto lost = phone({"--timeout", "2", "info"});
  EXPECT_EQ(lost.status, kExitError);
  EXPECT_NE(lost.err.find("connect to relay region test"), std::string::npos) << lost.err;

  std::string regionFile = dir.sub("region.json");
  ASSERT_TRUE(writeFile(regionFile, toFileJson(tunnelnet::derp::toJson(real)), 0644));
  auto found = phone({"info", "--region-file", regionFile});
  EXPECT_EQ(found.status, kExitOk) << found.err;

  auto missing = phone({"info", "--region-file", dir.sub("no-such-region.json")});
  EXPECT_EQ(missing.status, kExitError);
  EXPECT_EQ(missing.err.rfind("Error: read relay region: ", 0), 0u) << missing.err;
}

// The program's own relay connection (TLS as the region record says), as a person runs it.
TEST(CommandsThroughATlsRelay, Work) {
  if (!tunnelnet::testing::insideTestNamespace()) GTEST_SKIP() << tunnelnet::testing::kNamespaceSkipReason;
  auto relay = TestRelay::tls();
  if (!relay && relay.error().text() == tunnelnet::testing::kNoFixtureRelay) GTEST_SKIP() << tunnelnet::testing::kNoFixtureRelay;
  ASSERT_TRUE(relay) << relay.error().text();
  TempDir dir;
  auto key = loadOrCreateKey(dir.text());
  ASSERT_TRUE(key);
  auto bridge = BridgeStandIn::start(*relay, {.pairedKeys = {key->publicKey().text()}});
  ASSERT_TRUE(bridge) << bridge.error().text();
  PairedBridge paired;
  paired.address = (*bridge)->addressText();
  ASSERT_TRUE(saveBridge(dir.text(), paired));
  auto result = testing::runPhone({"--dir", dir.text(), "info"});
  EXPECT_EQ(result.status, kExitOk) << result.err;
  EXPECT_EQ(lines(result.out).back(), "Bridge \"Stand-in Bridge\": version 2.0.2, protocol 2.");
}

}  // namespace
}  // namespace velon::phone
