// The bridge runtime on loopback: its own ports, a real store, control API, pairing endpoint and
// tunnel server, homed on a test relay in this process.
#include "apps/velon-companion/bridge_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "base/quote.h"
#include "control/client.h"
#include "fake_tunnel.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "phone_pairing.h"
#include "state/support.h"
#include "support/listener_owners.h"
#include "tunnelnet/derp/derpmap.h"
#include "tunnelnet_endpoint/netns.h"
#include "tunnelnet_endpoint/test_relay.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace velon::cli {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::LogLines;

// One bridge running on a thread of its own until stop().
class RunningBridge {
 public:
  // The thread starts in the body, when the members it uses exist. It has its own copies of the
  // store pointer, options and logger but reaches ctx_ and settings_ through this, so the object
  // must stay where it is until the bridge has ended.
  RunningBridge(std::shared_ptr<state::Store> store, options opts, BridgeSettings settings, Logger logger)
      : settings_(std::move(settings)) {
    result_ = std::async(std::launch::async, [=, this] { return runBridgeWith(ctx_, store, logger, opts, settings_); });
  }
  // A test that leaves early on a failed assertion still ends its bridge here, before the ports,
  // store and log it uses go away.
  ~RunningBridge() { (void)stop(); }

  // Cancels the bridge and waits for runBridge; its result.
  Status stop() {
    ctx_.cancel();
    // A future gives its result once and is invalid afterwards. The result is therefore kept in
    // final_, so that the destructor can call stop() again after a test did, or after
    // endedWithin() took the result.
    if (!result_.valid()) return final_;
    final_ = result_.get();
    return final_;
  }
  // The result when runBridge ends by itself within the limit.
  std::optional<Status> endedWithin(std::chrono::milliseconds limit) {
    // Waiting on a future whose result has been taken is undefined, so this must not be called
    // again once it has returned a result, nor after stop().
    if (result_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    final_ = result_.get();
    return final_;
  }
  control::Client client(const std::string& token) const {
    // The 20 s are longer than the 10 s the fixture lets the bridge wait for an address, so a
    // refused pairing arrives as the bridge's answer and not as a timeout of the client.
    return control::Client(token, testsupport::trustThisProcess(), {.timeout = 20s, .port = settings_.controlPort});
  }

 private:
  Context ctx_ = Context::background().withCancel();
  BridgeSettings settings_;
  std::future<Status> result_;
  Status final_;
};

// Each test sets up first and starts last: it saves the Remote Bridge setting, changes settings_
// and opts_, and then calls start(), because a RunningBridge copies both when it is made. The
// bridge shares store_ with the test, so what it pairs or removes can be read there directly. The
// log lines tell the test how far the bridge has come.
class BridgeRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so no test meets an empty store_.
    if (!tunnelnet::testing::insideTestNamespace()) GTEST_SKIP() << tunnelnet::testing::kNamespaceSkipReason;
    auto store = state::Store::Open(dir_.text("state"), "Test Bridge");
    ASSERT_TRUE(store) << store.error().text();
    store_ = *store;
    takeFreePorts();
    settings_.shutdownGrace = 2s;
    settings_.addressWait = 10s;
    settings_.relay.addressPoll = 20ms;
    settings_.relay.firstRetry = 50ms;
    settings_.relay.maxRetry = 100ms;
    // Nothing is expected to listen on port 1, so without a region file the tunnel can't start,
    // and no test depends on a relay list from the internet.
    settings_.relayListURL = "http://127.0.0.1:1/no-relay-list-here";
    settings_.probe = {};
    settings_.pairing.lanAddresses = [] { return std::vector<std::string>{"192.168.1.10"}; };
  }

  // This writes to the folder of the present store_, so a test that swaps the store does that
  // first. A failed ASSERT here leaves only this helper, not the test that called it.
  void remoteBridge(bool on) {
    state::Settings s;
    s.remoteBridge = on;
    ASSERT_TRUE(state::SaveSettings(store_->Directory(), s));
  }

  // The test relay's region as the bridge's --relay-region file.
  void homeOnTestRelay() {
    auto relay = tunnelnet::testing::TestRelay::local();
    ASSERT_TRUE(relay) << relay.error().text();
    // The relay is moved into the fixture before its dialer and region are read, and it stays
    // there for as long as the test runs.
    relay_ = std::move(*relay);
    settings_.tunnel.endpoint.relayDialer = relay_.dialer;
    opts_.relayRegion = dir_.text("region.json");
    state::testing::writeText(dir_.path() / "region.json", tunnelnet::derp::toWireJson(relay_.region));
  }

  // Waits for the ready line, however long a loaded machine takes, or for the bridge to end.
  // A port freePort() found free may be taken by another program before the bridge binds it:
  // then the bridge starts again on other ports.
  std::unique_ptr<RunningBridge> start() {
    for (int attempt = 1;; ++attempt) {
      // Ready lines of earlier bridges in this test do not count.
      std::size_t before = logs_.matching("msg=\"Velon Companion ready\"").size();
      auto bridge = std::make_unique<RunningBridge>(store_, opts_, settings_, logs_.logger());
      std::optional<Status> ended;
      // The loop ends when a new ready line appears or the bridge gives a result; the 5 ms inside
      // endedWithin() also serve as the pause between two looks at the log.
      while (logs_.matching("msg=\"Velon Companion ready\"").size() == before && !ended) {
        ended = bridge->endedWithin(5ms);
      }
      if (!ended) return bridge;
      // Only a port in use is worth another try, and at most three bridges are started. The ended
      // one is destroyed on the way round, and the next copies the new ports, so tests read the
      // ports from settings_ after start().
      if (!*ended && isAddressInUse(ended->error()) && attempt < 3) {
        takeFreePorts();
        continue;
      }
      // Even then the ended bridge is returned and not a null pointer, so the test can go on to
      // its own checks without crashing.
      ADD_FAILURE() << "the bridge ended before it was ready: " << (*ended ? "without an error" : ended->error().text());
      return bridge;
    }
  }
  // Asks for a pairing that must fail because no phone could reach the bridge; the relay's state
  // the status reports then.
  control::RelayStatus expectPairingRefused(RunningBridge& bridge) {
    control::Client client = bridge.client(token());
    auto session = client.BeginPairing(Context::background(), "");
    // EXPECT is used throughout because ASSERT returns without a value and so can't stand in a
    // function that returns one.
    EXPECT_FALSE(session) << "a pairing link for a bridge no phone can reach";
    if (!session) {
      EXPECT_EQ(session.error().text(), "bridge returned 503 Service Unavailable: couldn't reach a Velon relay; "
                                        "check this computer's internet connection");
    }
    auto status = client.GetStatus(Context::background());
    EXPECT_TRUE(status) << status.error().text();
    if (!status || !status->relay) {
      ADD_FAILURE() << "no relay in the status";
      return {};
    }
    EXPECT_FALSE(status->relay->connected);
    // A failure on record takes precedence over the other reasons, so both texts must be the same
    // here.
    EXPECT_EQ(status->relay->reason, status->relay->lastFailure);
    return *status->relay;
  }
  void takeFreePorts() {
    settings_.pairingPort = testing::freePort();
    settings_.controlPort = testing::freePort();
    settings_.companion.port = testing::freePort();
  }
  std::string token() const { return store_->Snapshot().controlToken; }

  state::testing::TempDir dir_;
  std::shared_ptr<state::Store> store_;
  options opts_;
  BridgeSettings settings_;
  LogLines logs_;
  tunnelnet::testing::TestRelay relay_;
};

TEST_F(BridgeRuntime, RemoteBridgeOffOpensNoPairingPortAndRefusesPairing) {
  remoteBridge(false);
  auto bridge = start();
  auto ready = logs_.matching("msg=\"Velon Companion ready\"");
  // Exactly one ready line: a second would mean the bridge announced itself twice, and with none
  // the index below would be out of range.
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_NE(ready[0].find("networkScan=true powerControls=true remoteBridge=false pairedPhones=0"), std::string::npos)
      << ready[0];
  EXPECT_EQ(logs_.matching("msg=\"starting Velon Companion\" version=2.0.2").size(), 1u);

  net::HttpClient http;
  auto pairingPort = http.send(Context::background().withTimeout(5s),
                               {.method = "POST", .url = "http://127.0.0.1:" + std::to_string(settings_.pairingPort) + "/pair"},
                               1024);
  ASSERT_FALSE(pairingPort);
  // A dial error means that nobody listens on the port; a pairing endpoint that merely refused
  // would have given an HTTP answer.
  EXPECT_TRUE(net::isDialError(pairingPort.error())) << pairingPort.error().text();

  control::Client client = bridge->client(token());
  auto session = client.BeginPairing(Context::background(), "");
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().text(),
            "bridge returned 503 Service Unavailable: Remote Bridge is off; turn it on with: sudo velon-companion "
            "config set remote-bridge on");
  auto status = client.GetStatus(Context::background());
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->name, "Test Bridge");
  EXPECT_EQ(status->address, "");
  EXPECT_FALSE(status->settings.remoteBridge);
  EXPECT_TRUE(bridge->stop());
  // The hint to pair appears when Remote Bridge is on and no phone is known; with it off, the
  // command it names would be refused.
  EXPECT_TRUE(logs_.matching("no phones paired yet").empty());
}

// Both bridges belong to one account, so the second gives up at once; it keeps trying only for a
// port held by another account.
TEST_F(BridgeRuntime, ASecondBridgeOnTheSamePortsFailsWithTheListenMessage) {
  struct Case {
    bool remote;
    std::string message;  // the start of the error
  };
  // With Remote Bridge on, the first bridge holds both ports and the error names the pairing port,
  // so that one is tried first. With it off there is no pairing port, and the control port is the
  // one that fails.
  for (const Case& c : {Case{true, "listen for pairing on port "}, Case{false, "listen for local control on port "}}) {
    SCOPED_TRACE(c.message);
    remoteBridge(c.remote);
    auto first = start();
    // This one copies settings_ after start() has settled the ports, so it asks for the very ports
    // the first bridge holds. Its log is dropped to keep its lines out of logs_.
    auto second = std::make_unique<RunningBridge>(store_, opts_, settings_, Logger::discard());
    auto ended = second->endedWithin(10s);
    ASSERT_TRUE(ended) << "the second bridge must fail at once";
    ASSERT_FALSE(*ended);
    std::uint16_t port = c.remote ? settings_.pairingPort : settings_.controlPort;
    EXPECT_TRUE(ended->error().text().starts_with(c.message + std::to_string(port) + ": "))
        << ended->error().text();
#ifndef _WIN32
    // Windows refuses a port held with exclusive use as access denied instead.
    EXPECT_TRUE(isAddressInUse(ended->error())) << ended->error().text();
#endif
    // The first one still answers.
    EXPECT_TRUE(first->client(token()).GetStatus(Context::background()));
    EXPECT_TRUE(first->stop());
  }
}

TEST_F(BridgeRuntime, ABridgeThatCannotHaveItsPortsStartsNoTunnelAndNamesTheirHolder) {
  remoteBridge(true);
  homeOnTestRelay();
  // The count is atomic because a dial would come from the bridge's threads, and shared so that
  // the dialer can be copied and kept.
  auto dials = std::make_shared<std::atomic<int>>(0);
  // This replaces the dialer that homeOnTestRelay() has just set, so it must come after it. With a
  // usable region file and a phone to serve, only the failed listening keeps a tunnel from
  // dialing.
  settings_.tunnel.endpoint.relayDialer = [dials](const Context&, const tunnelnet::derp::Node&)
      -> Result<std::unique_ptr<net::Stream>> {
    ++*dials;
    return fail("this bridge must not reach a relay");
  };
  // A phone seen just now keeps the tunnel needed; one not seen for longer than the keeper keeps
  // phones would be forgotten the moment a keeper ran.
  settings_.relay.staleAge = 1h;
  const std::string stale = "nodekey:" + std::string(64, 'e');
  // Last seen 2 h ago with a limit of 1 h, this phone would be dropped by a keeper, so finding it
  // still there shows that none ran.
  ASSERT_TRUE(store_->AddClient({stale, {}, "Old tablet", now() - 3h, now() - 2h}));
  ASSERT_TRUE(store_->AddClient({"nodekey:" + std::string(64, 'f'), {}, "Pixel", now(), now()}));

  auto expectNothingStarted = [&](const std::string& what, std::uint16_t port) {
    SCOPED_TRACE(what);
    // Made directly and not through start(), which would answer a port in use by moving to other
    // ports.
    auto bridge = std::make_unique<RunningBridge>(store_, opts_, settings_, logs_.logger());
    auto ended = bridge->endedWithin(10s);
    ASSERT_TRUE(ended) << "the bridge must fail at once";
    ASSERT_FALSE(*ended);
    std::string context = "listen for " + what + " on port " + std::to_string(port) + ": ";
    EXPECT_TRUE(ended->error().text().starts_with(context)) << ended->error().text();
#ifndef _WIN32
    EXPECT_TRUE(ended->error().text().starts_with(context + "the port is held by \"bridge_runtime_test\" (process " +
                                                  std::to_string(::getpid()) + "): "))
        << ended->error().text();
    EXPECT_TRUE(isAddressInUse(ended->error())) << ended->error().text();
#endif
    EXPECT_TRUE(store_->HasClient(stale)) << "a keeper ran: it forgot a phone";
    EXPECT_EQ(*dials, 0) << "a tunnel was started";
    EXPECT_TRUE(logs_.matching("tunnel failed to start").empty());
  };
  // The ports are taken where this test listens first, not given back and taken again: a
  // listener closes on its I/O thread, after its owner has let go of it.
  auto control = net::listenTcp("127.0.0.1", 0);
  ASSERT_TRUE(control) << control.error().text();
  settings_.controlPort = control->port();
  // Only the control port is taken here. The pairing port is free, so having one of the two must
  // not be enough to start the tunnel.
  expectNothingStarted("local control", settings_.controlPort);
  auto pairing = net::listenTcp("", 0);
  ASSERT_TRUE(pairing) << pairing.error().text();
  settings_.pairingPort = pairing->port();
  // The first listener is still open, so both ports are taken now and the error names the pairing
  // port.
  expectNothingStarted("pairing", settings_.pairingPort);
}

// A program of another account that holds a port while the bridge is down (at boot, across an
// update) does not stop the bridge: the rest runs, the holder is named in the log, and the port
// is taken once it is free. (The holder is pretended: the sockets are this test's own.)
TEST_F(BridgeRuntime, APortHeldByAnotherAccountIsTakenOnceItIsFreeWhileTheRestRuns) {
  remoteBridge(true);
  settings_.portRetry = {10ms, 40ms};
  // Whatever port is asked about, the answer is a program of another account, which makes the
  // bridge wait where it would otherwise fail.
  settings_.portHolders = [](std::uint16_t port, platform::FindProcesses) {
    return Result<std::vector<platform::ListeningSocket>>(
        std::vector<platform::ListeningSocket>{{platform::kLoopbackIpv4, port, {"another-account"}, 4242, "nc"}});
  };
  auto heldControl = net::listenTcp("127.0.0.1", 0);
  auto heldPairing = net::listenTcp("", 0);
  ASSERT_TRUE(heldControl && heldPairing);
  settings_.controlPort = heldControl->port();
  settings_.pairingPort = heldPairing->port();
  // start() returns although neither port could be had: the ready line doesn't wait for them.
  auto bridge = start();
  // Two such lines are asked for because one would show only the first refusal and not that the
  // bridge tries again. In the log, values with a space or quotes are quoted, so "local control"
  // carries quotes and pairing does not.
  auto refused = [&](const std::string& component, std::uint16_t port) {
    return logs_.matching({"level=WARN msg=\"can't listen on a port yet; trying again\" port=" + std::to_string(port) +
                               " component=" + component + " holder=\"\\\"nc\\\" (process 4242)\""})
               .size() >= 2;
  };
  auto until = Clock::now() + 10s;
  while (!(refused("\"local control\"", settings_.controlPort) && refused("pairing", settings_.pairingPort)) &&
         Clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(refused("\"local control\"", settings_.controlPort) && refused("pairing", settings_.pairingPort))
      << "no refusals naming the holder within 10 s: " << ::testing::PrintToString(logs_.matching("port"));
  // A limit of 0 only looks at the result without waiting for it.
  EXPECT_FALSE(bridge->endedWithin(0ms)) << "the bridge stopped";

  // Freed: the listeners close on the I/O thread, after this test has let go of them.
  *heldControl = net::TcpListener();
  *heldPairing = net::TcpListener();
  // It starts as an error so that the loop below asks at least once; afterwards it holds the last
  // answer, whose error explains a failure.
  Result<control::Status> status = fail("not asked");
  for (until = Clock::now() + 10s; !status && Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    status = bridge->client(token()).GetStatus(Context::background());
  }
  ASSERT_TRUE(status) << "the control port was not taken within 10 s of being free: " << status.error().text();
  // The work is all in the loop's head: it looks for the log line every 20 ms. Running out of time
  // ends it too, so the check after it has to look once more.
  for (until = Clock::now() + 10s;
       logs_.matching("msg=\"listening on a port that was taken\" port=" + std::to_string(settings_.pairingPort) +
                      " component=pairing")
           .empty() &&
       Clock::now() < until;
       std::this_thread::sleep_for(20ms)) {
  }
  EXPECT_FALSE(logs_.matching("msg=\"listening on a port that was taken\" port=" +
                              std::to_string(settings_.pairingPort) + " component=pairing")
                   .empty())
      << "the pairing port was not taken within 10 s of being free";
  EXPECT_TRUE(bridge->stop());
}

TEST_F(BridgeRuntime, ARelayThatIsDownFailsThePairingAndTheStatusSaysWhy) {
  remoteBridge(true);
  homeOnTestRelay();
  if (!relay_.restartable()) GTEST_SKIP() << "the fixture's relay cannot be stopped by this test";
  // The relay is stopped before the bridge starts, but its region file is valid. The tunnel can
  // therefore start and name its region while each attempt to connect fails.
  relay_.relay->stop();
  // Pairing is bound to fail here, so a shorter wait brings the refusal sooner.
  settings_.addressWait = 1500ms;
  auto bridge = start();
  control::RelayStatus relay = expectPairingRefused(*bridge);
  EXPECT_EQ(relay.regionCode, relay_.region.RegionCode) << "the tunnel started, homed there";
  // The wording of a refused connection comes from the system, so the test asks only that there is
  // one.
  EXPECT_FALSE(relay.reason.empty());
  EXPECT_TRUE(logs_.waitFor("msg=\"couldn't connect to the relay; retrying\""));
  EXPECT_TRUE(logs_.matching("msg=\"connected to the relay\"").empty());
  EXPECT_TRUE(store_->Snapshot().clients.empty());
}

TEST_F(BridgeRuntime, ARelayWhoseCertificateIsRefusedFailsThePairingAndTheStatusSaysWhy) {
  remoteBridge(true);
  auto relay = tunnelnet::testing::TestRelay::tls();
  // Only the known lack of a fixture relay skips the test; another error in setting one up fails
  // it below.
  if (!relay && relay.error().text() == tunnelnet::testing::kNoFixtureRelay) {
    GTEST_SKIP() << tunnelnet::testing::kNoFixtureRelay;
  }
  ASSERT_TRUE(relay) << relay.error().text();
  relay_ = std::move(*relay);
  // The relay's certificate is self-signed: checked, it is refused.
  tunnelnet::derp::Region region = relay_.region;
  // The checks are turned on in a copy, which goes into the file. The steps of homeOnTestRelay()
  // are repeated by hand because it would write the relay's own region and set the relay's dialer.
  tunnelnet::derp::keepCertificateChecks(region);
  opts_.relayRegion = dir_.text("region.json");
  state::testing::writeText(dir_.path() / "region.json", tunnelnet::derp::toWireJson(region));
  settings_.addressWait = 3s;
  auto bridge = start();
  control::RelayStatus refused = expectPairingRefused(*bridge);
#ifndef _WIN32
  // Outside Windows the text comes from the TLS library and must reach the status, so that a
  // refused certificate can be told from a relay that is down.
  EXPECT_NE(refused.reason.find("certificate verify failed"), std::string::npos) << refused.reason;
#else
  EXPECT_FALSE(refused.reason.empty());
#endif
}

TEST_F(BridgeRuntime, TheRelayStateOfAConnectedTunnel) {
  remoteBridge(true);
  homeOnTestRelay();
  // A phone seen just now makes the tunnel needed, so it comes up without a pairing.
  ASSERT_TRUE(store_->AddClient({"nodekey:" + std::string(64, 'f'), {}, "Pixel", now(), now()}));
  auto bridge = start();
  control::Client client = bridge->client(token());
  // The status is asked for only after this line; earlier it could catch the tunnel while it is
  // still connecting.
  ASSERT_TRUE(logs_.waitFor("msg=\"connected to the relay\"", 30s));
  auto status = client.GetStatus(Context::background());
  ASSERT_TRUE(status) << status.error().text();
  ASSERT_TRUE(status->relay);
  EXPECT_TRUE(status->relay->connected);
  EXPECT_EQ(status->relay->regionCode, relay_.region.RegionCode);
  EXPECT_EQ(status->relay->regionName, relay_.region.RegionName);
  EXPECT_EQ(status->relay->reason, "");
  EXPECT_FALSE(isZero(status->relay->since));
  EXPECT_LE(status->relay->since, now());
}

TEST_F(BridgeRuntime, ARegionFileThatCannotServeFailsTheStart) {
  remoteBridge(true);
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: no such file
    std::string error;                   // after "use the relay region file PATH: "
  };
  // The last two are valid JSON and fail with the same message: what counts is whether a server to
  // connect to is listed, not whether the text can be parsed.
  const Case cases[] = {
      {"missing", std::nullopt, "read relay region: "},
      {"not JSON", "relay.example.com", "decode relay region: "},
      {"not a region record", R"({"name": "a list of something else"})",
       "decode relay region: it lists no relay server to connect to"},
      {"a region without nodes", R"({"RegionID": 900, "RegionCode": "x", "Nodes": []})",
       "decode relay region: it lists no relay server to connect to"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::path file = dir_.path() / "region-case.json";
    // The cases share one path, so what an earlier case wrote is removed first.
    std::filesystem::remove(file);
    if (c.content) state::testing::writeText(file, *c.content);
    opts_.relayRegion = file.string();
    // Made directly because this bridge has to fail, which start() would report as a failure of
    // the test.
    RunningBridge bridge(store_, opts_, settings_, logs_.logger());
    auto ended = bridge.endedWithin(10s);
    ASSERT_TRUE(ended) << "the bridge started with a region file it cannot use";
    ASSERT_FALSE(*ended);
    // The message shows the path quoted, so the expected text goes through the same function; on
    // Windows its backslashes come out doubled.
    std::string prefix = "use the relay region file " + quote(file.string()) + ": " + c.error;
    EXPECT_TRUE(ended->error().text().starts_with(prefix)) << ended->error().text();
  }
  EXPECT_TRUE(logs_.matching("msg=\"Velon Companion ready\"").empty());

  SCOPED_TRACE("Remote Bridge off: the file is not used");
  remoteBridge(false);
  // opts_ still names the last bad file, so a start that succeeds shows that the file wasn't read
  // for a bridge without a tunnel.
  auto bridge = start();
  EXPECT_TRUE(bridge->stop());
}

TEST_F(BridgeRuntime, StoppingWhileAPairingWaitsForTheTunnelEndsPromptly) {
  remoteBridge(true);
  // No region file and a relay list nobody serves: the tunnel cannot start.
  settings_.addressWait = 60s;
  // The pairing could wait 60 s and the client 20 s, so an end within this grace plus a second
  // shows that stopping the bridge ended the wait.
  settings_.shutdownGrace = 3s;

  auto bridge = start();
  control::Client client = bridge->client(token());
  // The call blocks until the bridge answers, so it runs on a thread of its own while this one
  // stops the bridge.
  auto pairing = std::async(std::launch::async, [&] { return client.BeginPairing(Context::background(), ""); });
  // No phone is paired, so only the pairing gives the keeper a reason to start the tunnel. This
  // line therefore shows that the request has arrived and is waiting.
  ASSERT_TRUE(logs_.waitFor("tunnel failed to start; retrying", 10s));
  auto stopping = Clock::now();
  EXPECT_TRUE(bridge->stop());
  EXPECT_LT(Clock::now() - stopping, settings_.shutdownGrace + 1s);
  // The caller must get an error back and not be left hanging by the stop.
  auto answer = pairing.get();
  ASSERT_FALSE(answer);
  EXPECT_FALSE(logs_.waitFor("connected to the relay", 10ms));
}

// Follows one pairing from end to end: the request through the control API brings up the tunnel,
// the link carries its address, the phone pairs over the pairing port, the status lists it, and
// revoking it takes it out of the store again.
TEST_F(BridgeRuntime, PairingThroughTheControlApiBringsTheTunnelUpAndAPhonePairs) {
  remoteBridge(true);
  homeOnTestRelay();
  auto bridge = start();
  EXPECT_TRUE(logs_.waitFor("no phones paired yet; run velon-companion pair in another terminal"));
  control::Client client = bridge->client(token());
  auto before = client.GetStatus(Context::background());
  ASSERT_TRUE(before) << before.error().text();
  EXPECT_EQ(before->address, "") << "no phone and no pairing: the tunnel stays down";

  // The host given here goes into the link as its h value, in place of the address the fixture
  // supplies.
  auto session = client.BeginPairing(Context::background(), "10.1.2.3");
  ASSERT_TRUE(session) << session.error().text();
  // Said once the relay session is up, which may come a moment after the address.
  EXPECT_TRUE(logs_.waitFor("msg=\"connected to the relay\"", 30s));
  auto up = client.GetStatus(Context::background());
  ASSERT_TRUE(up) << up.error().text();
  ASSERT_FALSE(up->address.empty());
  // The & closes the value, so an address that merely begins the same way would not match.
  EXPECT_NE(session->uri.find("a=" + up->address + "&"), std::string::npos) << session->uri;
  EXPECT_NE(session->uri.find("&h=10.1.2.3&"), std::string::npos) << session->uri;

  auto phone = testing::pairPhone(settings_.pairingPort, session->uri, "Pixel");
  ASSERT_TRUE(phone) << phone.error().text();
  auto after = client.GetStatus(Context::background());
  ASSERT_TRUE(after) << after.error().text();
  ASSERT_EQ(after->clients.size(), 1u);
  // pairPhone() returns the key the phone paired with, and the same key must come back in the
  // status and be accepted by Revoke.
  EXPECT_EQ(after->clients[0].publicKey, *phone);
  EXPECT_EQ(after->clients[0].name, "Pixel");

  auto removed = client.Revoke(Context::background(), *phone);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_TRUE(*removed);
  // The store is the one the running bridge uses, so the removal shows at once, without reading
  // the file again.
  EXPECT_FALSE(store_->HasClient(*phone));
  EXPECT_TRUE(bridge->stop());
}

#ifndef _WIN32
// The state folder on a file system of a few KiB, mounted in the test command's own mount
// namespace, filled up while the bridge runs and then given room again.
TEST_F(BridgeRuntime, APairingOnAFullDiskIsAnsweredWithTheErrorAndWorksOnceThereIsRoom) {
  auto small = dir_.path() / "small";
  std::filesystem::create_directory(small);
  // The mount needs rights that a test run may lack, so a failure skips the test.
  if (std::system(("mount -t tmpfs -o size=64k,nr_inodes=64 none '" + small.string() + "'").c_str()) != 0) {
    GTEST_SKIP() << "tmpfs cannot be mounted here";
  }
  // Unmounts on each way out, a failed assertion included. It is declared before the bridge and so
  // destroyed after it, when the bridge no longer writes to the folder.
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() { (void)std::system(("umount '" + at.string() + "'").c_str()); }
  } unmount{small};
  auto store = state::Store::Open((small / "state").string(), "Test Bridge");
  ASSERT_TRUE(store) << store.error().text();
  // The store is swapped before the settings are saved and the bridge is started, so both use the
  // small file system.
  store_ = *store;
  remoteBridge(true);
  homeOnTestRelay();
  auto bridge = start();
  control::Client client = bridge->client(token());
  // The session is opened while there is still room, so the refusal below comes from saving the
  // phone and not from the tunnel or the link.
  auto session = client.BeginPairing(Context::background(), "10.1.2.3");
  ASSERT_TRUE(session) << session.error().text();

  const auto statePath = small / "state" / "state.json";
  const std::string before = state::testing::readText(statePath);
  {
    std::filesystem::create_directory(small / "filler");
    auto* f = std::fopen((small / "filler" / "bytes").c_str(), "ab");
    ASSERT_NE(f, nullptr);
    // Single bytes, each flushed at once, use up the space to the last byte; larger blocks could
    // fail while a little room was left for the state file.
    while (std::fwrite("x", 1, 1, f) == 1 && std::fflush(f) == 0) {}
    std::fclose(f);
  }
  auto refused = testing::pairPhone(settings_.pairingPort, session->uri, "Pixel");
  ASSERT_FALSE(refused) << "paired on a full disk";
  EXPECT_NE(refused.error().text().find("unable to save pairing"), std::string::npos) << refused.error().text();
  // The old content must survive whole: a file overwritten in place could have been emptied before
  // the write failed.
  EXPECT_EQ(state::testing::readText(statePath), before) << "the state file was changed or cut short";
  // Load reads the file into a second store, so this checks what a restart would find, apart from
  // what the running bridge holds in memory.
  auto reread = state::Store::Load((small / "state").string());
  ASSERT_TRUE(reread) << reread.error().text();
  EXPECT_TRUE(reread->get()->Snapshot().clients.empty());
  // Nor is it kept in memory: what the caller was told holds now, not only after a restart.
  EXPECT_TRUE(store_->Snapshot().clients.empty()) << "the running bridge kept a phone the full disk refused";
  auto refusedStatus = client.GetStatus(Context::background());
  ASSERT_TRUE(refusedStatus) << refusedStatus.error().text();
  EXPECT_TRUE(refusedStatus->clients.empty()) << "the status lists a phone the full disk refused";

  // Room again: the running bridge pairs, and the file has the phone.
  std::filesystem::remove_all(small / "filler");
  // Pairing begins anew with a link of its own, in the same running bridge, which must have
  // recovered without a restart.
  auto again = client.BeginPairing(Context::background(), "10.1.2.3");
  ASSERT_TRUE(again) << again.error().text();
  auto phone = testing::pairPhone(settings_.pairingPort, again->uri, "Pixel");
  ASSERT_TRUE(phone) << phone.error().text();
  auto saved = state::Store::Load((small / "state").string());
  ASSERT_TRUE(saved) << saved.error().text();
  // Exactly that phone: the one refused on the full disk was not kept to be written later.
  auto clients = saved->get()->Snapshot().clients;
  ASSERT_EQ(clients.size(), 1u) << "the state file holds a phone the full disk refused";
  EXPECT_EQ(clients[0].publicKey, *phone);
  auto status = client.GetStatus(Context::background());
  ASSERT_TRUE(status) << status.error().text();
  ASSERT_EQ(status->clients.size(), 1u) << "the running bridge kept a phone the full disk refused";
  // File and running bridge must name the same phone, the one paired after there was room again.
  EXPECT_EQ(status->clients[0].publicKey, *phone);
  EXPECT_TRUE(bridge->stop());
}
#endif

}  // namespace
}  // namespace velon::cli
