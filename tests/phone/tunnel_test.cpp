// The phone against the bridge's own pairing manager and tunnel server: pairing over loopback,
// then commands through the phone's endpoint, a test relay and the server's endpoint.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "base/version.h"
#include "executor/executor.h"
#include "net/http_server.h"
#include "pairing/manager.h"
#include "phone/bridge_file.h"
#include "phone/key_file.h"
#include "phone/phone_run.h"
#include "state/store.h"
#include "tunnel/server.h"
#include "tunnelnet/endpoint/address.h"
#include "tunnelnet_endpoint/netns.h"
#include "tunnelnet_endpoint/test_relay.h"

namespace velon::phone {
namespace {

using namespace std::chrono_literals;
using testing::RunResult;
using testing::TempDir;
using tunnelnet::testing::TestRelay;

// Cuts the text at each newline and drops the newline. Text after the last newline is kept only if
// there is some, so "a\nb\n" and "a\nb" both give {"a", "b"}, while an empty line in the middle
// stays as an empty entry. The tests count on this when they expect exactly two lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// The bridge's echo probe, answering at once with a round trip of 3 ms, or never (the probe
// then runs to its limit); it notes the address it was asked to probe.
class ScriptedEcho {
 public:
  // Takes effect for sockets opened afterwards: a Socket gets its own copy of the flag when the
  // opener builds it, so a probe already running keeps the old behaviour.
  void answer(bool yes) {
    std::lock_guard lock(mu_);
    answers_ = yes;
  }
  // Hands out a copy made under the lock, because a test may poll this while the bridge is opening
  // another socket.
  std::vector<std::string> probed() const {
    std::lock_guard lock(mu_);
    return probed_;
  }
  // The returned function holds a bare pointer to this object, so the object has to outlive the
  // server it is given to. Each call records the target first and then opens a socket, so an
  // address shows up in probed() before its probe has ended.
  std::function<Result<std::unique_ptr<platform::EchoSocket>>(const platform::Ipv4&)> opener() {
    return [this](const platform::Ipv4& target) -> Result<std::unique_ptr<platform::EchoSocket>> {
      std::lock_guard lock(mu_);
      probed_.push_back(platform::formatIpv4(target));
      return std::unique_ptr<platform::EchoSocket>(new Socket(answers_));
    };
  }

 private:
  struct Socket : platform::EchoSocket {
    explicit Socket(bool answers) : answers(answers) {}
    // Only the sequence number is remembered; receive() puts it in its reply so that the reply
    // belongs to the latest request.
    Status send(std::uint16_t sequence, std::chrono::steady_clock::time_point) override {
      last = sequence;
      return {};
    }
    // Silence is a successful result without a value, not an error. The sleep runs to the caller's
    // deadline, so the probe limits given to the executor decide how long a silent host keeps the
    // bridge busy.
    Result<std::optional<platform::EchoReply>> receive(std::chrono::steady_clock::time_point deadline) override {
      if (answers) return platform::EchoReply{last, 3ms};
      std::this_thread::sleep_until(deadline);
      return std::nullopt;
    }
    bool answers;
    std::uint16_t last = 0;
  };
  mutable std::mutex mu_;
  bool answers_ = true;
  std::vector<std::string> probed_;
};

// Runs both ends in one process. SetUp() makes the relay and the bridge's state, startBridge()
// starts the tunnel server and the pairing endpoint, pair() registers the phone, and phone() then
// runs single commands. A test that wants another echo answer, probe, exchangeLimit or relay sets
// it before startBridge(), which reads them once.
class PhoneAndBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here also skips the test body, but TearDown() still runs; it then resets pointers
    // that are still null.
    if (!tunnelnet::testing::insideTestNamespace()) GTEST_SKIP() << tunnelnet::testing::kNamespaceSkipReason;
    auto local = TestRelay::local();
    ASSERT_TRUE(local) << local.error().text();
    relay = std::move(*local);
    auto opened = state::Store::Open(bridgeDir.sub("state"), "Test Bridge");
    ASSERT_TRUE(opened) << opened.error().text();
    store = *opened;
    // Gives the phone's endpoint the same relay dialer and short timers as the bridge's. The hook
    // is kept in env, so it applies to each later phone() run until a test clears it.
    env.tuneTunnel = [this](tunnelnet::EndpointOptions& options) { shorten(options); };
  }

  // Goes from user to used: the pairing server was built on the manager, and the manager's
  // callback reads the address from the server.
  void TearDown() override {
    pairingServer.reset();
    manager.reset();
    server.reset();
  }

  // Makes retries quick enough for several to fit into the 2 s limits some tests give the phone: a
  // lost handshake is tried again after about 300 ms, and a relay connection after 20 to 200 ms.
  // The dialer is read from relay at the time of the call, so a relay swapped in earlier is the
  // one used.
  void shorten(tunnelnet::EndpointOptions& options) const {
    options.relayDialer = relay.dialer;
    options.relayTiming.backoffMin = 20ms;
    options.relayTiming.backoffMax = 200ms;
    options.wireguardTimers.rekeyTimeout = 300ms;
    options.wireguardTimers.rekeyTimeoutJitter = 10ms;
  }

  // The tunnel server homed on the test relay, and the pairing endpoint on 127.0.0.1.
  void startBridge() {
    // The server learns its relay from this file; the list address given below it has no relay
    // list to offer.
    std::string regionFile = bridgeDir.sub("region.json");
    ASSERT_TRUE(writeFile(regionFile, tunnelnet::derp::toWireJson(relay.region), 0644));
    tunnel::Options options;
    options.DERPMapURL = "http://127.0.0.1:1/no-relay-list-here";
    options.RegionFile = regionFile;
    options.Version = kProgramVersion;
    tunnel::ServerSettings settings;
    // Copied into the settings here, so changing the field after startBridge() has no effect on
    // the running server.
    settings.exchangeLimit = exchangeLimit;
    // Long enough that a cut-off never lands inside a test's next command.
    settings.disconnectDelay = 60s;
    shorten(settings.endpoint);
    executor::ExecutorOptions lan;
    // From here on the bridge's status probes go to the scripted echo instead of the network.
    lan.openEcho = echo.opener();
    lan.probe = probe;
    server = std::make_unique<tunnel::Server>(store, executor::Executor(std::move(lan)),
                                              std::make_shared<protocol::ReplayCache>(), Logger::discard(), options,
                                              tunnel::RelayProbe{}, settings);
    auto started = server->Start(Context::background().withTimeout(20s));
    ASSERT_TRUE(started) << started.error().text();
    // A phone's first handshake should not race the bridge's login to the relay.
    auto bridgeKey = store->NodeKey().value().publicKey();
    // The login can be watched only where the test holds the relay object itself. Otherwise the
    // wait is skipped and the phone's own handshake retries have to bridge the gap.
    if (relay.relay) {
      auto until = std::chrono::steady_clock::now() + 20s;
      while (!relay.relay->isConnected(bridgeKey)) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the bridge did not log in to the relay";
        std::this_thread::sleep_for(5ms);
      }
    }

    // The address is asked for when it is needed, not stored now, so the manager depends on the
    // server still being there.
    manager = std::make_unique<pairing::Manager>(store, [this] { return server->Address(); }, Logger::discard());
    pairingServer = std::make_unique<net::HttpServer>(pairing::Handler(*manager), pairing::serverOptions());
    // Port 0 lets the system pick a free port, so test runs side by side do not collide.
    auto listener = net::listenTcp("127.0.0.1", 0);
    ASSERT_TRUE(listener) << listener.error().text();
    // Read now, because the listener is moved into the pairing server next; pair() needs the
    // number for its URI.
    pairingPort = listener->port();
    ASSERT_TRUE(pairingServer->Serve(std::move(*listener)));
  }

  // Opens a session as `velon-companion pair` would and pairs this phone with its URI.
  void pair() {
    auto session = manager->Begin("127.0.0.1");
    ASSERT_TRUE(session) << session.error().text();
    // The URI names the pairing port; the test's endpoint listens on an ephemeral one.
    std::string uri = session->uri;
    // The ampersand on both sides makes the match cover the whole parameter, so it cannot hit the
    // first digits of a longer number.
    std::string port = "&p=" + std::to_string(pairing::kPort) + "&";
    std::size_t at = uri.find(port);
    ASSERT_NE(at, std::string::npos) << uri;
    uri.replace(at, port.size(), "&p=" + std::to_string(pairingPort) + "&");
    auto paired = phone({"pair", uri, "--name", "Simulated Phone"});
    ASSERT_EQ(paired.status, kExitOk) << paired.err;
    // Read back from the key file the phone itself wrote, in the text form by which the store
    // looks up a client.
    phoneKey = loadKey(dir.text()).value().publicKey().text();
  }

  // Each call is a complete run of the phone program. Runs share only env and the files in dir, so
  // what pairing saved is what later commands find. The directory option goes in front of the
  // command word.
  RunResult phone(std::vector<std::string> args) {
    args.insert(args.begin(), {"--dir", dir.text()});
    return testing::runPhone(args, env);
  }

  TempDir dir;        // the phone's
  TempDir bridgeDir;  // the bridge's
  TestRelay relay;
  std::shared_ptr<state::Store> store;
  // Declared before server and so destroyed after it, since the server's executor holds a function
  // that points here.
  ScriptedEcho echo;
  // The limits for the executor's echo probe; tests that need a slow probe replace them before
  // startBridge().
  executor::ProbeLimits probe{3, 100ms, 300ms};
  std::chrono::milliseconds exchangeLimit = 10s;
  std::unique_ptr<tunnel::Server> server;
  std::unique_ptr<pairing::Manager> manager;
  std::unique_ptr<net::HttpServer> pairingServer;
  std::uint16_t pairingPort = 0;
  // Empty until pair() has succeeded.
  std::string phoneKey;
  // Shared by the phone() runs of a test; tests change its context or tuning between runs.
  Environment env;
};

TEST_F(PhoneAndBridge, PairsAndGetsInfoPrintedAsReceived) {
  startBridge();
  pair();
  ASSERT_EQ(store->Snapshot().clients.size(), 1u);
  EXPECT_EQ(store->Snapshot().clients[0].name, "Simulated Phone");

  auto result = phone({"info"});
  ASSERT_EQ(result.status, kExitOk) << result.err;
  EXPECT_EQ(result.err, "");
  auto out = lines(result.out);
  // Standard output carries the raw response on the first line and the sentence for people on the
  // second.
  ASSERT_EQ(out.size(), 2u) << result.out;
  auto response = protocol::decodeResponse(out[0]);
  ASSERT_TRUE(response) << out[0];
  EXPECT_TRUE(response->ok);
  EXPECT_EQ(response->id.size(), 22u);
  EXPECT_EQ(response->bridge, (protocol::BridgeInfo{"Test Bridge", kProgramVersion, 2, server->Address()}));
  // Printed as the bridge wrote it (the bridge writes every response in this one form).
  EXPECT_EQ(out[0], protocol::encodeResponse(*response));
  EXPECT_EQ(out[1], "Bridge \"Test Bridge\": version 2.0.2, protocol 2.");
  // The bridge knew the sender by the phone's key.
  EXPECT_FALSE(isZero(store->ClientFor(phoneKey).value().lastSeen));

  // The tunnel's messages, and no secret among them.
  auto debug = phone({"--debug", "info"});
  ASSERT_EQ(debug.status, kExitOk) << debug.err;
  // Shows that debug output was really written; without it the search for secrets below would pass
  // on empty text.
  EXPECT_NE(debug.err.find("debug: "), std::string::npos);
  const std::string privateKey = loadKey(dir.text()).value().text();
  const std::string psk = store->PresharedKey().value().text();
  // The shortened forms leave out the leading characters of each key's text, so a key printed
  // without them is found too.
  for (const std::string& secret : {privateKey, privateKey.substr(8), psk, psk.substr(4)}) {
    EXPECT_EQ(debug.err.find(secret), std::string::npos);
    EXPECT_EQ(debug.out.find(secret), std::string::npos);
  }
}

// The cases run in order against one bridge and build on each other: clearing the extra keys
// proves something only because the case before it stored one.
TEST_F(PhoneAndBridge, EachActionReachesTheBridgeWithItsFields) {
  startBridge();
  pair();
  // A freshly generated key is well formed and not yet known to the bridge, so it is accepted,
  // unlike the phone's own key in the last case.
  const std::string extra = tunnelnet::generateNodePrivateKey().value().publicKey().text();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string summary;
    // Looks at the bridge's side once the reply is in. It is left empty for refused commands,
    // where the summary already carries the reason.
    std::function<void()> check;
  };
  const std::vector<Case> cases = {
      {{"status", "--address", "192.168.77.20"}, kExitOk, "192.168.77.20 is awake (answered in 3 ms).",
       [&] { EXPECT_EQ(echo.probed(), std::vector<std::string>{"192.168.77.20"}); }},
      {{"wake", "--mac", "not-a-mac", "--address", "192.168.77.20"}, kExitRefused,
       "The bridge refused the command: invalid MAC address: \"not-a-mac\" is not a hardware address of 6, 8 or 20 bytes "
       "(command_failed).", {}},
      {{"companion", "--command", "hibernate", "--address", "192.168.77.20"}, kExitRefused,
       "The bridge refused the command: unsupported companion command \"hibernate\" (command_failed).", {}},
      {{"authorize_keys", "--keys", extra}, kExitOk, "The bridge now accepts 1 extra key for this phone.",
       [&] { EXPECT_EQ(store->ClientFor(phoneKey).value().extraKeys, std::vector<std::string>{extra}); }},
      {{"authorize_keys"}, kExitOk, "The bridge cleared this phone's extra keys.",
       [&] { EXPECT_TRUE(store->ClientFor(phoneKey).value().extraKeys.empty()); }},
      {{"authorize_keys", "--keys", phoneKey}, kExitRefused,
       "The bridge refused the command: public key is already in use (invalid_request).", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto result = phone(c.args);
    // A refusal has an exit status of its own and still prints a decodable response, which sets it
    // apart from a failure to reach the bridge.
    EXPECT_EQ(result.status, c.status) << result.err;
    auto out = lines(result.out);
    ASSERT_EQ(out.size(), 2u) << result.out << result.err;
    EXPECT_TRUE(protocol::decodeResponse(out[0])) << out[0];
    EXPECT_EQ(out[1], c.summary);
    // Calling an empty std::function would throw, so cases without a check are passed over.
    if (c.check) c.check();
  }
}

TEST_F(PhoneAndBridge, AfterUnpairTheBridgeNoLongerLetsThePhoneIn) {
  startBridge();
  pair();
  // The answer to this command still has to reach the phone although the bridge removes its client
  // record.
  auto unpaired = phone({"unpair"});
  ASSERT_EQ(unpaired.status, kExitOk) << unpaired.err;
  EXPECT_EQ(lines(unpaired.out).back(), "The bridge unpaired this phone.");
  EXPECT_TRUE(store->Snapshot().clients.empty());

  // Every run builds its tunnel afresh, and the bridge admits paired phones only.
  auto refused = phone({"--timeout", "2", "info"});
  // The plain error status, not kExitRefused: the bridge sends no response to an unknown phone, so
  // the run ends at its 2 s limit.
  EXPECT_EQ(refused.status, kExitError);
  // Tests for a beginning only, as the text after the colon gives a cause that may vary.
  EXPECT_EQ(refused.err.rfind("Error: the bridge did not answer through its relay in time (is it running, and is this phone still paired with it?): ", 0), 0u)
      << refused.err;
}

// Plays three waits against each other. The silent probe lasts about 2 s and the bridge's exchange
// limit is 1 s. A phone told to wait 1 s reports its own time-out; one told to wait 10 s is still
// there when the bridge closes after 1 s, before the probe has ended.
TEST_F(PhoneAndBridge, NothingWaitsForever) {
  // These three settings must come before startBridge(), which copies them or passes them on to
  // sockets opened later.
  echo.answer(false);
  probe = {1, 2000ms, 2000ms};
  exchangeLimit = 1s;
  startBridge();
  pair();
  struct Case {
    std::string label;
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a probe that outlasts the phone's patience", {"--timeout", "1", "status", "--address", "192.168.77.20"},
       "Error: no answer from the bridge in time\n"},
      // The bridge gives up on the exchange before its probe ends and closes without a word.
      {"a probe that outlasts the bridge's exchange limit", {"--timeout", "10", "status", "--address", "192.168.77.20"},
       "Error: the bridge closed the connection without an answer\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto result = phone(c.args);
    EXPECT_EQ(result.status, kExitError);
    EXPECT_EQ(result.err, c.error);
    // Without a response nothing goes to standard output, so a script reading it never sees half
    // an answer.
    EXPECT_EQ(result.out, "");
  }

  SCOPED_TRACE("a bridge whose tunnel is down");
  // The phone stays paired here and only the tunnel is gone. It gets the same silence as an
  // unpaired phone, hence the same message naming both causes.
  ASSERT_TRUE(server->Close());
  auto result = phone({"--timeout", "2", "info"});
  EXPECT_EQ(result.status, kExitError);
  EXPECT_EQ(result.err.rfind("Error: the bridge did not answer through its relay in time (is it running, and is this phone still paired with it?): ", 0), 0u)
      << result.err;
}

TEST_F(PhoneAndBridge, CtrlCEndsAWaitingCommand) {
  echo.answer(false);
  // A silent probe of 3 s leaves time to cancel while the phone is still waiting.
  probe = {1, 3000ms, 3000ms};
  startBridge();
  pair();
  // Set before the thread starts, so the phone run and the thread work with the same context.
  env.ctx = Context::background().withCancel();
  std::thread interrupt([this] {
    // Once the bridge probes, the phone is waiting for the answer.
    for (int i = 0; i < 2000 && echo.probed().empty(); ++i) std::this_thread::sleep_for(10ms);
    // Also reached when no probe was seen in 2000 rounds of 10 ms, about 20 s, so the wait for a
    // probe has an end.
    env.ctx.cancel();
  });
  auto result = phone({"status", "--address", "192.168.77.20"});
  // The thread uses members of the fixture, so it has to finish before the test does.
  interrupt.join();
  EXPECT_EQ(result.status, kExitError);
  // Worded differently from a time-out, which says "in time", so the two endings can be told
  // apart.
  EXPECT_EQ(result.err, "Error: no answer from the bridge: context canceled\n");
}

TEST_F(PhoneAndBridge, ARegionFileReplacesTheRegionsOfTheAddress) {
  startBridge();
  pair();
  // The stored address sends the phone to a relay that is not there.
  auto paired = loadBridge(dir.text());
  ASSERT_TRUE(paired);
  auto address = tunnelnet::parseAddress(paired->address);
  ASSERT_TRUE(address);
  tunnelnet::derp::Region real = address->regions.front();
  // A copy that differs from the real region only in its port, so a failure can come from nothing
  // but the connection.
  tunnelnet::derp::Region dead = real;
  dead.Nodes.front().DERPPort = 1;
  address->regions = {dead};
  paired->address = tunnelnet::formatAddress(*address);
  // Overwrites what pairing saved; the runs below load the edited address.
  ASSERT_TRUE(saveBridge(dir.text(), *paired));

  auto lost = phone({"--timeout", "2", "info"});
  EXPECT_EQ(lost.status, kExitError);
  EXPECT_NE(lost.err.find("connect to relay region test"), std::string::npos) << lost.err;

  std::string regionFile = dir.sub("region.json");
  ASSERT_TRUE(writeFile(regionFile, toFileJson(tunnelnet::derp::toJson(real)), 0644));
  // The file wins over the regions in the stored address for this run, while the stored address
  // itself stays edited.
  auto found = phone({"info", "--region-file", regionFile});
  EXPECT_EQ(found.status, kExitOk) << found.err;
  // The bridge reports its real address, which differs from the edited one.
  EXPECT_EQ(lines(found.out).back(),
            "Bridge \"Test Bridge\": version 2.0.2, protocol 2. Its tunnel address has changed since pairing.");

  // A region file that cannot be read ends the run; the phone does not fall back to the stored
  // regions.
  auto missing = phone({"info", "--region-file", dir.sub("no-such-region.json")});
  EXPECT_EQ(missing.status, kExitError);
  EXPECT_EQ(missing.err.rfind("Error: read relay region: ", 0), 0u) << missing.err;
}

// The program's own relay connections (TLS as the region record says), as a person runs it.
TEST_F(PhoneAndBridge, WorkThroughATlsRelay) {
  auto tls = TestRelay::tls();
  // Only the absence of the fixture relay is a reason to skip; other errors fail at the next line.
  if (!tls && tls.error().text() == tunnelnet::testing::kNoFixtureRelay) GTEST_SKIP() << tunnelnet::testing::kNoFixtureRelay;
  ASSERT_TRUE(tls) << tls.error().text();
  // Has to happen before startBridge(), which writes this relay's region to the file and takes its
  // dialer.
  relay = std::move(*tls);
  // With no dialer from the test, the endpoints make their relay connections themselves, which is
  // what this test is about.
  ASSERT_TRUE(relay.dialer == nullptr);
  startBridge();
  pair();
  // Cleared after pairing, so this last run uses the phone's own tunnel settings without the
  // shortened timers.
  env.tuneTunnel = nullptr;
  auto result = phone({"info"});
  EXPECT_EQ(result.status, kExitOk) << result.err;
  EXPECT_EQ(lines(result.out).back(), "Bridge \"Test Bridge\": version 2.0.2, protocol 2.");
}

}  // namespace
}  // namespace velon::phone
