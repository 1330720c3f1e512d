// The control API's backend in the bridge: a real store and pairing manager, a relay keeper
// with short timers over a scripted tunnel.
#include "apps/velon-companion/bridge_backend.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "apps/velon-companion/bridge_runtime.h"
#include "fake_tunnel.h"
#include "state/support.h"
#include "support/key_text.h"

namespace velon::cli {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakeTunnel;
using testing::LogLines;

using testsupport::newPublicKeyText;

// Builds the backend over a real store in a temporary folder and a fake tunnel that records its
// calls. remoteOn and remoteOff use the members as they are at that moment, so a test changes
// tunnel_ or timings_ before calling them. The keeper then works on its own thread, and tests wait
// for its effects on the tunnel.
class BridgeBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = state::Store::Open(dir_.text("state"), "Test Bridge");
    ASSERT_TRUE(store) << store.error().text();
    store_ = *store;
  }
  // The cancel has to come before the join, since the keeper's loop runs until its context ends.
  // Tests with several cases also call this between them, so it must bear a second call: a joined
  // thread is no longer joinable. It leaves running_ cancelled, and such a test puts a new context
  // there before the next remoteOn.
  void TearDown() override {
    running_.cancel();
    if (loop_.joinable()) loop_.join();
  }

  static RelayTimings shortTimings() {
    RelayTimings timings;
    timings.needInterval = 20ms;
    timings.idleClose = 50ms;
    timings.addressPoll = 10ms;
    timings.firstRetry = 10ms;
    timings.maxRetry = 20ms;
    return timings;
  }

  // The backend with Remote Bridge on; the keeper's loop runs until the test ends.
  bridgeBackend& remoteOn(RelayTimings timings = shortTimings()) {
    keeper_ = std::make_shared<relay>(*tunnel_, store_, logs_.logger(), timings);
    // The thread holds its own copies of the keeper's pointer and the context, so replacing the
    // members later doesn't pull them away from it. Assigning to loop_ while it still runs a
    // thread would end the program, so a second remoteOn needs a TearDown first.
    loop_ = std::thread([keeper = keeper_, ctx = running_] { keeper->run(ctx); });
    auto manager = std::make_shared<pairing::Manager>(
        store_, [t = tunnel_] { return t->Address(); }, logs_.logger(),
        pairing::ManagerOptions{.lanAddresses = [] { return std::vector<std::string>{"192.168.1.10"}; }});
    backend_ = std::make_unique<bridgeBackend>(state::Settings{.remoteBridge = true}, store_,
                                               RemoteParts{tunnel_, keeper_, manager}, running_, timings_);
    return *backend_;
  }
  bridgeBackend& remoteOff() {
    // Empty RemoteParts stand for a bridge without tunnel, keeper or pairing manager. No thread is
    // started, so TearDown has nothing to join.
    backend_ = std::make_unique<bridgeBackend>(state::Settings{}, store_, RemoteParts{}, running_, timings_);
    return *backend_;
  }

  // The keys the tunnel was told to cut off, in order.
  std::vector<std::string> disconnected() const {
    std::vector<std::string> keys;
    for (const auto& call : tunnel_->calls()) {
      // "Disconnect " is 11 characters long, so the key starts at index 11; an entry with nothing
      // after the space is left out.
      if (call.what.starts_with("Disconnect ") && call.what.size() > 11) keys.push_back(call.what.substr(11));
    }
    return keys;
  }

  state::testing::TempDir dir_;
  std::shared_ptr<state::Store> store_;
  std::shared_ptr<FakeTunnel> tunnel_ = std::make_shared<FakeTunnel>();
  std::shared_ptr<relay> keeper_;
  LogLines logs_;
  Context running_ = Context::background().withCancel();
  // Short enough for a test to outlast both the hold and the wait for an address.
  PairingTimings timings_{300ms, 500ms};
  std::thread loop_;
  std::unique_ptr<bridgeBackend> backend_;
};

// Whichever of its keys names the phone, all of them are cut off, the main key first and then the
// extra ones in their stored order.
TEST_F(BridgeBackend, RevokeCutsOffEveryKeyOfThePhoneAtOnce) {
  std::string main = newPublicKeyText(), extra1 = newPublicKeyText(), extra2 = newPublicKeyText(), other = newPublicKeyText();
  struct Case {
    std::string name;
    bool remote;
    std::string key;
    bool removed;
    std::vector<std::string> cut;
  };
  const Case cases[] = {
      {"by an extra key", true, extra2, true, {main, extra1, extra2}},
      {"by the main key", true, main, true, {main, extra1, extra2}},
      {"a key no phone owns", true, newPublicKeyText(), false, {}},
      {"Remote Bridge off: only the state changes", false, main, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tunnel for each case starts with an empty call list, so disconnected() shows only what
    // this case did.
    tunnel_ = std::make_shared<FakeTunnel>();
    ASSERT_TRUE(store_->AddClient({main, {extra1, extra2}, "Pixel", now(), kZeroTime}));
    ASSERT_TRUE(store_->AddClient({other, {}, "Tablet", now(), kZeroTime}));
    bridgeBackend& backend = c.remote ? remoteOn() : remoteOff();

    auto removed = backend.Revoke(c.key);
    ASSERT_TRUE(removed) << removed.error().text();
    EXPECT_EQ(*removed, c.removed);
    // Recorded before Revoke returned: no delay, unlike a phone unpairing itself.
    EXPECT_EQ(disconnected(), c.cut);
    // The main key must be gone only where something was removed; the case with an unknown key
    // leaves the phone in the store.
    EXPECT_FALSE(store_->HasClient(main) && c.removed);
    EXPECT_TRUE(store_->HasClient(other));
    (void)store_->RemoveClient(main);
    TearDown();
    running_ = Context::background().withCancel();
  }
}

TEST_F(BridgeBackend, ARevocationThatCannotBeSavedCutsNothingOff) {
  std::string main = newPublicKeyText(), extra = newPublicKeyText();
  ASSERT_TRUE(store_->AddClient({main, {extra}, "Pixel", now(), kZeroTime}));
  bridgeBackend& backend = remoteOn();
  // A folder in the place of the temporary state file makes the save fail even for root, which
  // file permissions would not stop.
  std::filesystem::create_directory(dir_.path() / "state" / "state.json.tmp");
  auto removed = backend.Revoke(main);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().text().starts_with("couldn't save the phone list, so nothing changed: write state: "))
      << removed.error().text();
  // The save has to come before the cut: phones cut off first would be disconnected although the
  // list still has them.
  EXPECT_EQ(disconnected(), std::vector<std::string>{});
  EXPECT_TRUE(store_->HasClient(extra)) << "the phone is not shut out until a restart brings it back";
  EXPECT_EQ(backend.Status().clients.size(), 1u);
}

TEST_F(BridgeBackend, RevokingTheLastPhoneClosesTheTunnelOneIdleTimeLater) {
  std::string main = newPublicKeyText();
  ASSERT_TRUE(store_->AddClient({main, {}, "Pixel", now(), kZeroTime}));
  // Ticks far apart: only the revocation's wake lets the keeper see the idle tunnel in time.
  RelayTimings timings = shortTimings();
  timings.needInterval = 3s;
  bridgeBackend& backend = remoteOn(timings);
  ASSERT_TRUE(tunnel_->waitFor([&] { return tunnel_->running(); }));

  auto revoked = Clock::now();
  ASSERT_TRUE(backend.Revoke(main));
  ASSERT_TRUE(tunnel_->waitFor([&] { return !tunnel_->running(); }, 10s));
  // Left to its ticks, the keeper would notice only about 3 s after the start and then still have
  // to wait out the 50 ms of idleClose.
  EXPECT_LT(tunnel_->calls().back().at - revoked, timings.needInterval);
}

TEST_F(BridgeBackend, PairingStartsTheTunnelAndHoldsItBeyondTheSession) {
  bridgeBackend& backend = remoteOn();
  EXPECT_EQ(backend.Status().address, "") << "no phone, no hold: the tunnel stays down";
  auto session = backend.BeginPairing(Context::background(), "");
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_NE(session->uri.find("a=vt1.fake&"), std::string::npos) << session->uri;
  EXPECT_NE(session->uri.find("h=192.168.1.10&"), std::string::npos) << session->uri;
  EXPECT_EQ(tunnel_->count("Start"), 1);
  // The first hold (300 ms) has passed; the session's own (its expiry plus 300 ms) holds on.
  std::this_thread::sleep_for(timings_.hold + 100ms);
  EXPECT_TRUE(keeper_->needed());
  // Without the session's own hold the tunnel would be down by now: 300 ms of hold and 50 ms of
  // idle time are over before the 400 ms slept above.
  EXPECT_EQ(backend.Status().address, "vt1.fake");
}

TEST_F(BridgeBackend, PairingFailsWithTheRelayMessageOrTheRemoteBridgeMessage) {
  {
    SCOPED_TRACE("Remote Bridge off");
    auto session = remoteOff().BeginPairing(Context::background(), "");
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().text(),
              "Remote Bridge is off; turn it on with: sudo velon-companion config set remote-bridge on");
  }
  {
    SCOPED_TRACE("no tunnel address in time");
    // More failures than the wait can use up: with retries at least 10 ms apart, 500 ms leave room
    // for about 50.
    tunnel_->failStarts = 1000;
    bridgeBackend& backend = remoteOn();
    auto asked = Clock::now();
    auto session = backend.BeginPairing(Context::background(), "");
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().text(), "couldn't reach a Velon relay; check this computer's internet connection");
    // The error may come only after the whole wait, not at the first start that fails, because a
    // later try could still succeed.
    EXPECT_GE(Clock::now() - asked, timings_.addressWait);
  }
}

TEST_F(BridgeBackend, APairingWaitingForTheTunnelEndsWhenTheBridgeStopsOrTheCallerLeaves) {
  for (bool bridgeStops : {true, false}) {
    SCOPED_TRACE(bridgeStops ? "the bridge stops" : "the caller goes away");
    tunnel_ = std::make_shared<FakeTunnel>();
    tunnel_->failStarts = 1000;
    // With 20 s to wait for an address, an answer within 5 s can only come from the cancellation.
    timings_.addressWait = 20s;
    bridgeBackend& backend = remoteOn();
    Context request = Context::background().withCancel();
    std::jthread stopper([&] {
      std::this_thread::sleep_for(100ms);
      (bridgeStops ? running_ : request).cancel();
    });
    auto asked = Clock::now();
    auto session = backend.BeginPairing(request, "");
    ASSERT_FALSE(session);
    EXPECT_LT(Clock::now() - asked, 5s);
    // The stopper uses running_ by reference, so it must be finished before running_ is replaced
    // below.
    stopper.join();
    TearDown();
    running_ = Context::background().withCancel();
  }
}

TEST_F(BridgeBackend, APairingWaitsForTheRelaysLoginNotOnlyForTheAddress) {
  tunnel_->relayLogsIn = false;
  bridgeBackend& backend = remoteOn();
  auto session = backend.BeginPairing(Context::background(), "");
  ASSERT_FALSE(session) << "the tunnel has an address, but no phone could reach it";
  EXPECT_EQ(session.error().text(), "couldn't reach a Velon relay; check this computer's internet connection");
  // A missing login is waited for on the same tunnel; it is not started a second time.
  EXPECT_EQ(tunnel_->count("Start"), 1);
}

TEST_F(BridgeBackend, StatusSaysWhyTheRelayIsNotConnected) {
  {
    SCOPED_TRACE("Remote Bridge off: no relay member");
    EXPECT_EQ(remoteOff().Status().relay, std::nullopt);
  }
  bridgeBackend& backend = remoteOn();
  auto relay = backend.Status().relay;
  ASSERT_TRUE(relay);
  EXPECT_FALSE(relay->connected);
  EXPECT_EQ(relay->reason, "no phones are paired");
  EXPECT_EQ(relay->lastFailure, "");

  {
    // The keeper's thread is already using the tunnel, so the change is made under its lock; tests
    // that set the field before remoteOn need none.
    auto hold = tunnel_->lock();
    tunnel_->relayLogsIn = false;
  }
  // With no phone paired, this hold is what makes the keeper start the tunnel.
  keeper_->holdUntil(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(tunnel_->waitFor([&] { return tunnel_->running(); }));
  relay = backend.Status().relay;
  ASSERT_TRUE(relay);
  EXPECT_FALSE(relay->connected);
  EXPECT_EQ(relay->reason, "relay refused the login");
  EXPECT_EQ(relay->lastFailure, "relay refused the login");

  {
    auto hold = tunnel_->lock();
    tunnel_->relayLogsIn = true;
  }
  relay = backend.Status().relay;
  ASSERT_TRUE(relay);
  EXPECT_TRUE(relay->connected);
  EXPECT_EQ(relay->regionCode, "fake");
  EXPECT_EQ(relay->reason, "");
}

// The order of precedence: a connected relay gives no reason, even with an old failure on record;
// otherwise the last failure wins, whether or not the tunnel is needed; only without one does the
// need decide between connecting and no phones.
TEST(BridgeBackendRelayReason, NamesTheFailureOrWhyThereIsNone) {
  struct Case {
    tunnel::RelayState relay;
    bool needed;
    std::string reason;
  };
  const Case cases[] = {
      {{.connected = true, .lastFailure = "old"}, true, ""},
      {{.lastFailure = "certificate verify failed"}, true, "certificate verify failed"},
      {{.lastFailure = "certificate verify failed"}, false, "certificate verify failed"},
      {{}, true, "connecting to the relay"},
      {{}, false, "no phones are paired"},
  };
  for (const Case& c : cases) EXPECT_EQ(bridgeBackend::relayReason(c.relay, c.needed), c.reason) << c.reason;
}

TEST_F(BridgeBackend, StatusReportsTheStateTheTunnelAndTheSettingsOfTheStart) {
  {
    control::Status status = remoteOff().Status();
    EXPECT_EQ(status.name, "Test Bridge");
    EXPECT_EQ(status.address, "");
    EXPECT_TRUE(status.clients.empty());
    EXPECT_EQ(status.settings, state::Settings{});
  }
  std::string key = newPublicKeyText();
  ASSERT_TRUE(store_->AddClient({key, {}, "Pixel", now(), kZeroTime}));
  // The phone already in the store is enough for the keeper to start the tunnel, with no pairing
  // under way.
  bridgeBackend& backend = remoteOn();
  ASSERT_TRUE(tunnel_->waitFor([&] { return tunnel_->running(); }));
  control::Status status = backend.Status();
  EXPECT_EQ(status.address, "vt1.fake");
  ASSERT_EQ(status.clients.size(), 1u);
  EXPECT_EQ(status.clients[0].publicKey, key);
  // remoteOn passed this setting to the constructor and did not save it, so the status shows what
  // the backend was started with.
  EXPECT_TRUE(status.settings.remoteBridge);
}

}  // namespace
}  // namespace velon::cli
