// The tunnel server through the real tunnel library and a test relay on loopback, with phones
// that dial it and send real command lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/version.h"
#include "net/http_server.h"
#include "tunnel/server_fixture.h"
#include "tunnelnet_derp/relay_harness.h"
#include "tunnelnet/endpoint/address.h"
#include "tunnelnet/netstack/errors.h"

namespace velon::tunnel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A failed response as the phone reads it.
struct Refusal {
  std::string code;
  std::string error;
};

void expectRefused(const Result<protocol::Response>& response, const Refusal& want) {
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_FALSE(response->ok);
  EXPECT_EQ(response->code, want.code);
  EXPECT_EQ(response->error, want.error);
  EXPECT_FALSE(response->awake || response->responseTimeMs || response->bridge);
}

class TunnelServer : public ServerFixture {
 protected:
  // The lines holding every part, once there are at least `count` (or fewer after 30 s).
  std::vector<std::string> waitForLines(std::initializer_list<std::string_view> parts, std::size_t count = 1) {
    auto until = Clock::now() + 30s;
    for (;;) {
      auto found = logs_.matching(parts);
      if (found.size() >= count || Clock::now() > until) return found;
      std::this_thread::sleep_for(5ms);
    }
  }

  // Homed in a region whose relay cannot log the bridge in: the relay state carries the relay
  // client's reason, the warning names it once, and the attempts after it are no warnings of
  // their own.
  void expectNotLoggedInBecause(const tunnelnet::derp::Region& home, std::string_view reason) {
    const std::size_t warnedBefore = logs_.matching({"msg=\"couldn't connect to the relay; retrying\""}).size();
    const std::size_t attemptsBefore = logs_.matching({"level=DEBUG", "unable to connect to relay"}).size();
    // Homed by a pin saved in the state, not a region file: its InsecureForTests does not
    // count, so a self-signed certificate is checked.
    tunnel::Options options;
    options.DERPMapURL = "http://127.0.0.1:1/no-relay-list-here";
    options.Version = kProgramVersion;
    server_ = std::make_unique<tunnel::Server>(store_, executor::Executor(), std::make_shared<protocol::ReplayCache>(),
                                               logs_.logger(), options, RelayProbe{}, settings());
    ASSERT_TRUE(server_->Pin(home));
    ASSERT_TRUE(server_->Start(Context::background()));
    auto refused = waitForLines({"level=WARN", "msg=\"couldn't connect to the relay; retrying\""}, warnedBefore + 1);
    ASSERT_GT(refused.size(), warnedBefore) << "gave up after 30 s waiting for the warning";
    EXPECT_NE(refused.back().find(reason), std::string::npos) << refused.back();
    // The address exists, but the relay has not logged the bridge in: the state says so and why.
    EXPECT_FALSE(server_->Address().empty());
    RelayState relay = server_->Relay();
    EXPECT_FALSE(relay.connected);
    EXPECT_NE(relay.lastFailure.find(reason), std::string::npos) << relay.lastFailure;
    const std::size_t attempts = waitForLines({"level=DEBUG", "unable to connect to relay"}, attemptsBefore + 3).size();
    ASSERT_GE(attempts, attemptsBefore + 3) << "gave up after 30 s waiting for three attempts";
    EXPECT_TRUE(logs_.matching({"msg=\"connected to the relay\""}).empty());
    EXPECT_EQ(logs_.matching({"msg=\"couldn't connect to the relay; retrying\""}).size(), warnedBefore + 1);
    EXPECT_NE(server_->Relay().lastFailure.find(reason), std::string::npos) << server_->Relay().lastFailure;
  }

  // A dial through a session the bridge no longer has finds no answer at all.
  void expectCutOff(Phone& phone) {
    auto answer = exchangeRaw(phone, protocol::encodeCommand(command("info")) + "\n", false, 1500ms);
    EXPECT_FALSE(answer) << "still answered: " << *answer;
  }
};

TEST_F(TunnelServer, ConnectedToTheRelayIsSaidOnceTheRelaySessionIsUp) {
  Time created = now();
  startServer();
  const std::string host = tunnelnet::derp::nodeHostText(relay_.region.Nodes.at(0));
  // The node in use is named, with its host: it changes when a node of the region fails.
  auto connected = waitForLines({"level=INFO", "msg=\"connected to the relay\"", "region=" + relay_.region.RegionCode,
                                 "node=" + relay_.region.Nodes.at(0).Name, "host=" + host});
  EXPECT_EQ(connected.size(), 1u);
  // Reported after the log line's report: both come from the one login.
  RelayState relay = server_->Relay();
  EXPECT_TRUE(relay.connected);
  EXPECT_EQ(relay.regionCode, relay_.region.RegionCode);
  EXPECT_EQ(relay.regionName, relay_.region.RegionName);
  EXPECT_EQ(relay.lastFailure, "");
  EXPECT_EQ(relay.node, host);
  EXPECT_GE(relay.since, created);

  ASSERT_TRUE(server_->Close());
  relay = server_->Relay();
  EXPECT_FALSE(relay.connected) << "closed on purpose";
  EXPECT_EQ(relay.node, "") << "no node is in use";
  EXPECT_EQ(relay.lastFailure, "");
  EXPECT_TRUE(logs_.matching({"msg=\"lost the connection to the relay"}).empty()) << "a close on purpose is no outage";
  EXPECT_EQ(relay.regionCode, relay_.region.RegionCode) << "the last endpoint's region";
}

// The library's own records reach the bridge's log as records of their own: the message and its
// attributes once, not a whole formatted line inside the message.
TEST_F(TunnelServer, TheLibrarysDebugLinesCarryItsMessageAndAttributesOnce) {
  startServer();
  auto relayConnected = waitForLines({"level=DEBUG", "msg=\"relay connected\" component=tunnelnet region=" +
                                      relay_.region.RegionCode});
  EXPECT_EQ(relayConnected.size(), 1u);
  auto fromTheRelayClient = waitForLines({"level=DEBUG", "msg=\"connected to relay\" component=tunnelnet region="});
  EXPECT_EQ(fromTheRelayClient.size(), 1u);
  for (const std::string& line : logs_.matching({"component=tunnelnet"})) {
    EXPECT_EQ(line.find("time=", 1), std::string::npos) << line;
    EXPECT_EQ(line.find("level=", line.find("level=") + 1), std::string::npos) << line;
  }
}

TEST_F(TunnelServer, ARefusedRelayCertificateIsAWarningWithItsReason) {
  if (relay_.dialer) {
    GTEST_SKIP() << "this build's relay for these tests is plain TCP, with no certificate to refuse (the endpoint "
                    "tests show the refusal through the Linux relay)";
  }
  expectNotLoggedInBecause(relay_.region, "certificate verify failed");
}

// What the relay client found is what the state and the warning say, whatever it was.
TEST_F(TunnelServer, ARelayThatCannotBeReachedLeavesTheClientsReasonInTheRelayState) {
  // Takes connections and never answers: the system accepts them into the backlog.
  auto silent = net::listenTcp("127.0.0.1", 0);
  ASSERT_TRUE(silent) << silent.error().text();
  struct Case {
    const char* name;
    std::function<void(tunnelnet::derp::Node&)> node;
    std::chrono::milliseconds connectTimeout;
    std::string reason;
  };
  const Case cases[] = {
      {"a name that does not resolve",
       [](tunnelnet::derp::Node& node) {
         node.HostName = "relay.invalid";
         node.IPv4.clear();
         node.IPv6.clear();
       },
       10s, "lookup relay.invalid"},
      {"a relay that never answers",
       [&](tunnelnet::derp::Node& node) {
         node.IPv4 = "127.0.0.1";
         node.DERPPort = silent->port();
       },
       400ms, "from the relay within 400ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tunnelnet::derp::Region home = relay_.region;
    for (tunnelnet::derp::Node& node : home.Nodes) c.node(node);
    tuneSettings_ = [&](tunnel::ServerSettings& s) { s.endpoint.relayTiming.connectTimeout = c.connectTimeout; };
    expectNotLoggedInBecause(home, c.reason);
    ASSERT_TRUE(server_->Close());
  }
}

TEST_F(TunnelServer, ALostRelayConnectionIsOneWarningWithItsReasonPerOutage) {
  if (!relay_.restartable()) GTEST_SKIP() << "the fixture's relay cannot be restarted from here";
  startServer();
  ASSERT_EQ(waitForLines({"msg=\"connected to the relay\""}).size(), 1u);
  for (int outage = 1; outage <= 2; ++outage) {
    SCOPED_TRACE("outage " + std::to_string(outage));
    ASSERT_TRUE(relay_.restart());
    auto lost = waitForLines({"level=WARN", "msg=\"lost the connection to the relay; reconnecting\""},
                             static_cast<std::size_t>(outage));
    ASSERT_EQ(lost.size(), static_cast<std::size_t>(outage));
    EXPECT_NE(lost.back().find("region=" + relay_.region.RegionCode), std::string::npos) << lost.back();
    EXPECT_NE(lost.back().find("error="), std::string::npos) << lost.back();
    ASSERT_EQ(waitForLines({"msg=\"connected to the relay\""}, static_cast<std::size_t>(outage) + 1).size(),
              static_cast<std::size_t>(outage) + 1);
  }
  // Attempts that failed while the relay was away are not warnings of their own.
  EXPECT_TRUE(logs_.matching({"msg=\"couldn't connect to the relay; retrying\""}).empty());
}

// Dials that wait while it is shut (or until their context ends), so that a test can look at
// the state a lost connection left before the next attempt says anything.
class DialGate {
 public:
  tunnelnet::derp::Dialer dialer(tunnelnet::derp::Dialer inner) {
    return [state = state_, inner = std::move(inner)](const Context& ctx, const tunnelnet::derp::Node& node)
               -> Result<std::unique_ptr<net::Stream>> {
      {
        DoneRegistration wake = ctx.onDone([state] {
          std::lock_guard lock(state->mu);
          state->changed.notify_all();
        });
        std::unique_lock lock(state->mu);
        state->changed.wait(lock, [&] { return state->open || ctx.done(); });
      }
      if (auto ended = ctx.err()) return fail(*ended);
      return inner(ctx, node);
    };
  }
  void set(bool open) {
    std::lock_guard lock(state_->mu);
    state_->open = open;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    bool open = true;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The relay state of a lost connection carries the relay client's own reason, the same one the
// warning names, not only that the connection was lost.
TEST_F(TunnelServer, ALostRelayConnectionLeavesItsReasonInTheRelayState) {
  tunnelnet::derp::testing::SilentSwitch silence;
  DialGate gate;
  tuneSettings_ = [&](tunnel::ServerSettings& s) {
    s.endpoint.relayTiming.pingAfterIdle = 200ms;
    s.endpoint.relayTiming.pongTimeout = 1s;
    s.endpoint.relayTiming.connectTimeout = 60s;  // the held dial below must not time out meanwhile
    tunnelnet::derp::Dialer real = relay_.dialer ? relay_.dialer : tunnelnet::derp::Dialer(tunnelnet::derp::dialNode);
    s.endpoint.relayDialer = gate.dialer(silence.dialer(real));
  };
  startServer();
  ASSERT_FALSE(waitForLines({"msg=\"connected to the relay\""}).empty());

  gate.set(false);
  silence.silence();
  const std::string reason = "no answer from the relay for 1s after a ping";
  RelayState relay;
  for (auto until = Clock::now() + 20s; (relay = server_->Relay()).connected;) {
    ASSERT_LT(Clock::now(), until) << "gave up after 20 s waiting for the bridge to notice the silent relay";
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(relay.lastFailure, "lost the connection to the relay: " + reason);
  EXPECT_FALSE(
      waitForLines({"level=WARN", "msg=\"lost the connection to the relay; reconnecting\"", "error=\"" + reason + "\""})
          .empty())
      << "no warning names the reason";

  gate.set(true);
  for (auto until = Clock::now() + 20s; !(relay = server_->Relay()).connected;) {
    ASSERT_LT(Clock::now(), until) << "gave up after 20 s waiting for the bridge to log in again";
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(relay.lastFailure, "");
  // One outage, one warning: the held dial was no failure of its own.
  EXPECT_EQ(logs_.matching({"level=WARN", "msg=\"lost the connection to the relay; reconnecting\""}).size(), 1u);
  EXPECT_TRUE(logs_.matching({"msg=\"couldn't connect to the relay; retrying\""}).empty());
}

TEST_F(TunnelServer, InfoNamesTheBridgeAndTheSightingIsRecorded) {
  Phone& phone = addPhone();
  startServer();
  std::string address = server_->Address();
  ASSERT_FALSE(address.empty());
  // The region the endpoint uses is pinned, also when a region file chose it.
  auto pinned = tunnelnet::derp::parseRegion(store_->Snapshot().region);
  ASSERT_TRUE(pinned) << pinned.error().text();
  EXPECT_EQ(*pinned, relay_.region);

  protocol::Command info = command("info");
  auto response = exchange(phone, info);
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_TRUE(response->ok);
  EXPECT_EQ(response->id, info.id);
  ASSERT_TRUE(response->bridge);
  EXPECT_EQ(*response->bridge, (protocol::BridgeInfo{"Test Bridge", kProgramVersion, 2, address}));
  EXPECT_EQ(logs_.matching({"level=INFO", "command executed", "action=info"}).size(), 1u);

  auto seen = store_->ClientFor(phone.keyText());
  ASSERT_TRUE(seen);
  EXPECT_LT(now() - seen->lastSeen, 1min);

  ASSERT_TRUE(server_->Close());
  EXPECT_EQ(server_->Address(), "");
  ASSERT_TRUE(server_->Close()) << "closing a stopped tunnel succeeds";
}

TEST_F(TunnelServer, RefusalsCarryTheirCodeAndAreLogged) {
  Phone& phone = addPhone();
  startServer();

  auto notJson = exchangeRaw(phone, "hello bridge\n");
  ASSERT_TRUE(notJson) << notJson.error().text();
  EXPECT_EQ(*notJson, R"({"version":2,"id":"","ok":false,"code":"invalid_request","error":"invalid command"})" "\n");

  struct Case {
    std::string name;
    protocol::Command command;
    Refusal want;
  };
  protocol::Command oldVersion = command("info");
  oldVersion.version = 1;
  protocol::Command expired = command("info");
  expired.expiresAt = now() - 1s;
  protocol::Command reboot = command("reboot");
  protocol::Command once = command("info");
  ASSERT_TRUE(exchange(phone, once));
  std::vector<Case> cases = {
      {"version", oldVersion, {"unsupported_version", "unsupported protocol version 1"}},
      {"expired", expired, {"expired", "command has expired"}},
      {"unknown action", reboot, {"unsupported_action", R"(unsupported action "reboot")"}},
      {"replayed id", once, {"duplicate", "command has already been processed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = exchange(phone, c.command);
    expectRefused(response, c.want);
    if (response) {
      EXPECT_EQ(response->id, c.command.id);
    }
    EXPECT_EQ(logs_.matching({"command rejected", "action=" + c.command.action, "code=" + c.want.code}).size(), 1u);
  }
}

TEST_F(TunnelServer, FramingOfOneExchange) {
  Phone& phone = addPhone();
  startServer();

  // A command padded (with a member nobody reads) to exactly n bytes.
  auto padded = [](const protocol::Command& c, std::size_t n) {
    std::string json = protocol::encodeCommand(c);
    json.pop_back();  // the closing brace
    json += R"(,"pad":")";
    json += std::string(n - json.size() - 2, 'x');
    json += "\"}";
    return json;
  };
  struct Case {
    std::string name;
    std::size_t length;
    bool closeSending;
    bool answered;  // ok, or "invalid command"
  };
  for (const auto& c : std::vector<Case>{{"16,384 bytes, no line feed, left open", 16384, false, true},
                                         {"16,385 bytes: cut at the limit", 16385, false, false},
                                         {"sending side closed without a line feed", 300, true, true}}) {
    SCOPED_TRACE(c.name);
    protocol::Command info = command("info");
    auto answer = exchangeRaw(phone, padded(info, c.length), c.closeSending);
    ASSERT_TRUE(answer) << answer.error().text();
    auto response = protocol::decodeResponse(*answer);
    ASSERT_TRUE(response) << response.error().text();
    if (c.answered) {
      EXPECT_TRUE(response->ok) << *answer;
      EXPECT_EQ(response->id, info.id);
    } else {
      expectRefused(response, {"invalid_request", "invalid command"});
    }
  }

  // Two lines in one connection: the first is run and answered, the second is never read.
  protocol::Command first = command("info"), second = command("info");
  auto answer = exchangeRaw(phone, protocol::encodeCommand(first) + "\n" + protocol::encodeCommand(second) + "\n");
  ASSERT_TRUE(answer) << answer.error().text();
  ASSERT_EQ(std::count(answer->begin(), answer->end(), '\n'), 1) << *answer;
  EXPECT_EQ(protocol::decodeResponse(*answer)->id, first.id);
  auto later = exchange(phone, second);
  ASSERT_TRUE(later) << later.error().text();
  EXPECT_TRUE(later->ok) << "the second line was not run, so its id is still fresh";
}

TEST_F(TunnelServer, SilentPhoneIsClosedAtTheDeadlineWithoutAnAnswer) {
  exchangeLimit_ = 400ms;
  Phone& phone = addPhone();
  startServer();
  for (std::string_view sent : {std::string_view(), std::string_view(R"({"version":2,)")}) {
    SCOPED_TRACE(sent);
    auto started = Clock::now();
    auto answer = exchangeRaw(phone, sent);
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(*answer, "");
    EXPECT_GE(Clock::now() - started, 350ms);
    EXPECT_LT(Clock::now() - started, 10s);
  }
  EXPECT_EQ(logs_.matching({"level=DEBUG", "read command"}).size(), 2u);
}

TEST_F(TunnelServer, OtherPortsAreNotServed) {
  Phone& phone = addPhone();
  startServer();
  auto conn = phone.endpoint->dial(Context::background(), server_->Address(), tunnel::kCommandPort + 1);
  if (conn) {
    std::uint8_t byte;
    EXPECT_FALSE((*conn)->read(std::span(&byte, 1)));
  } else {
    EXPECT_TRUE(is(conn.error(), tunnelnet::netstack::kConnectionRefused) ||
                is(conn.error(), tunnelnet::netstack::kConnectionReset))
        << conn.error().text();
  }
  EXPECT_TRUE(exchange(phone, command("info"))) << "port 4100 is still served";
}

TEST_F(TunnelServer, UnpairedKeyGetsNoSessionAtAll) {
  Phone& stranger = addPhone(false);
  startServer();
  auto answer = exchangeRaw(stranger, protocol::encodeCommand(command("info")) + "\n", false, 1500ms);
  ASSERT_FALSE(answer) << "answered: " << *answer;
  EXPECT_TRUE(is(answer.error(), kDeadlineExceeded) || is(answer.error(), tunnelnet::netstack::kConnectionTimedOut))
      << answer.error().text();
}

TEST_F(TunnelServer, PhoneRevokedWhileItsTunnelIsUpGetsNotPaired) {
  Phone& phone = addPhone();
  startServer();
  ASSERT_TRUE(exchange(phone, command("info")));
  ASSERT_TRUE(store_->RemoveClient(phone.keyText()));
  expectRefused(exchange(phone, command("info")), {"not_paired", "this phone is not paired with the bridge"});
  EXPECT_EQ(logs_.matching({"command"}).size(), 1u) << "a refused sender leaves no log line";
}

TEST_F(TunnelServer, PhonesWhoseAddressesCollideEachActAsThemselves) {
  // Tunnel addresses have 22 bits: a phone can search for a key whose address is another's.
  const auto bridge = store_->NodeKey().value().publicKey();
  const std::uint32_t shared = tunnelnet::tunnelAddressFor(tunnelnet::generateNodePrivateKey().value().publicKey());
  addressFor_ = [bridge, shared](const tunnelnet::NodePublicKey& key) {
    return key == bridge ? tunnelnet::tunnelAddressFor(key) : shared;
  };
  Phone& victim = addPhone();
  Phone& intruder = addPhone();
  ASSERT_EQ(victim.endpoint->tunnelAddress(), intruder.endpoint->tunnelAddress());
  startServer();

  ASSERT_TRUE(exchange(victim, command("info")).value_or(protocol::Response{}).ok);
  auto unpaired = exchange(intruder, command("unpair"));
  ASSERT_TRUE(unpaired) << unpaired.error().text();
  EXPECT_TRUE(unpaired->ok);
  auto clients = store_->Snapshot().clients;
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].publicKey, victim.keyText()) << "the unpair acts for its own sender only";
  auto info = exchange(victim, command("info"));
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_TRUE(info->ok) << info->error;
}

TEST_F(TunnelServer, UnpairFromAnExtraKeyRemovesThePhoneAndCutsEveryKeyLater) {
  disconnectDelay_ = 2500ms;  // room for two exchanges before the cut
  auto removals = std::make_shared<std::atomic<int>>(0);
  phoneRemoved_ = [removals] { ++*removals; };
  Phone& main = addPhone();
  Phone& extra = addPhone(false);
  ASSERT_TRUE(store_->SetExtraKeys(main.keyText(), {extra.keyText()}));
  startServer();
  ASSERT_TRUE(exchange(main, command("info")));

  auto unpaired = exchange(extra, command("unpair"));
  auto answered = Clock::now();
  ASSERT_TRUE(unpaired) << unpaired.error().text();
  EXPECT_TRUE(unpaired->ok);
  EXPECT_TRUE(store_->Snapshot().clients.empty());
  EXPECT_EQ(logs_.matching({"level=INFO", "phone unpaired itself"}).size(), 1u);
  EXPECT_EQ(*removals, 1) << "whoever decides on the tunnel hears of it at once";

  // Until the cut both sessions stand, and each key is told it is not paired.
  for (Phone* phone : {&main, &extra}) {
    expectRefused(exchange(*phone, command("info")), {"not_paired", "this phone is not paired with the bridge"});
  }
  ASSERT_LT(Clock::now() - answered, disconnectDelay_) << "too slow to see the bridge before the cut";
  std::this_thread::sleep_until(answered + disconnectDelay_ + 300ms);
  for (Phone* phone : {&main, &extra}) expectCutOff(*phone);
}

TEST_F(TunnelServer, AuthorizeKeysRules) {
  Phone& phone = addPhone();
  Phone& other = addPhone();
  Phone& extra = addPhone(false);
  std::string otherExtra = tunnelnet::generateNodePrivateKey().value().publicKey().text();
  ASSERT_TRUE(store_->SetExtraKeys(other.keyText(), {otherExtra}));
  startServer();

  auto fresh = [] { return tunnelnet::generateNodePrivateKey().value().publicKey().text(); };
  std::string upper = fresh();
  std::string lower = upper;
  std::transform(upper.begin() + 8, upper.end(), upper.begin() + 8, ::toupper);

  struct Case {
    std::string name;
    Phone* sender;
    std::vector<std::string> before;  // the phone's extra keys before
    std::vector<std::string> keys;
    std::optional<std::string> refused;
    std::vector<std::string> after;
  };
  std::string a = fresh(), b = fresh();
  std::vector<Case> cases = {
      {"from an extra key, even with nothing to set", &extra, {extra.keyText()}, {}, "only the phone's main key can authorize keys", {extra.keyText()}},
      {"five keys", &phone, {}, {fresh(), fresh(), fresh(), fresh(), fresh()}, "a phone can have at most 4 extra keys", {}},
      {"not a key", &phone, {}, {a, "nodekey:12"}, "invalid public key", {}},
      {"another phone's main key", &phone, {}, {a, other.keyText()}, "public key is already in use", {}},
      {"another phone's extra key", &phone, {}, {otherExtra}, "public key is already in use", {}},
      {"the sender's own main key", &phone, {}, {phone.keyText()}, "public key is already in use", {}},
      {"four keys, one already this phone's", &phone, {a}, {a, b, fresh(), fresh()}, std::nullopt, {}},
      {"upper-case hex is kept as the library writes it", &phone, {}, {upper}, std::nullopt, {lower}},
      {"an empty list clears them", &phone, {a, b}, {}, std::nullopt, {}},
  };
  cases[6].after = cases[6].keys;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->SetExtraKeys(phone.keyText(), c.before));
    protocol::Command authorize = command("authorize_keys");
    authorize.publicKeys = c.keys;
    auto response = exchange(*c.sender, authorize);
    if (c.refused) {
      expectRefused(response, {"invalid_request", *c.refused});
    } else {
      ASSERT_TRUE(response) << response.error().text();
      EXPECT_TRUE(response->ok) << response->error;
    }
    EXPECT_EQ(store_->ClientFor(phone.keyText())->extraKeys, c.after);
  }
  EXPECT_EQ(store_->ClientFor(other.keyText())->extraKeys, std::vector<std::string>{otherExtra});
  EXPECT_EQ(logs_.matching({"phone keys authorized", "count=4"}).size(), 1u);
}

TEST_F(TunnelServer, TwoPhonesClaimingOneKeyAtOnceLeaveItWithOne) {
  Phone& first = addPhone();
  Phone& second = addPhone();
  startServer();
  std::string key = tunnelnet::generateNodePrivateKey().value().publicKey().text();
  Result<protocol::Response> answers[2] = {fail("not sent"), fail("not sent")};
  {
    std::jthread a([&] {
      protocol::Command c = command("authorize_keys");
      c.publicKeys = {key};
      answers[0] = exchange(first, c);
    });
    protocol::Command c = command("authorize_keys");
    c.publicKeys = {key};
    answers[1] = exchange(second, c);
  }
  int ok = 0;
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer) << answer.error().text();
    if (answer->ok) {
      ++ok;
    } else {
      EXPECT_EQ(answer->error, "public key is already in use");
    }
  }
  EXPECT_EQ(ok, 1);
  int owners = 0;
  for (const auto& phone : store_->Snapshot().clients) owners += phone.Owns(key) ? 1 : 0;
  EXPECT_EQ(owners, 1);
}

TEST_F(TunnelServer, AuthorizeKeysCutsOnlyTheKeysItDrops) {
  Phone& phone = addPhone();
  Phone& kept = addPhone(false);
  Phone& dropped = addPhone(false);
  ASSERT_TRUE(store_->SetExtraKeys(phone.keyText(), {dropped.keyText(), kept.keyText()}));
  startServer();
  for (Phone* p : {&kept, &dropped}) ASSERT_TRUE(exchange(*p, command("info")));

  protocol::Command authorize = command("authorize_keys");
  authorize.publicKeys = {kept.keyText(), tunnelnet::generateNodePrivateKey().value().publicKey().text()};
  auto response = exchange(phone, authorize);
  auto answered = Clock::now();
  ASSERT_TRUE(response) << response.error().text();
  ASSERT_TRUE(response->ok) << response->error;

  std::this_thread::sleep_until(answered + disconnectDelay_ + 300ms);
  expectCutOff(dropped);
  auto stillThere = exchange(kept, command("info"), 1500ms);
  ASSERT_TRUE(stillThere) << stillThere.error().text();
  EXPECT_TRUE(stillThere->ok);
}

TEST_F(TunnelServer, APhoneOverItsBoundOfRecentCommandsIsRefusedWhicheverKeyItUses) {
  replayLimits_.perPhone = 2;
  Phone& main = addPhone();
  Phone& extra = addPhone(false);
  ASSERT_TRUE(store_->SetExtraKeys(main.keyText(), {extra.keyText()}));
  Phone& other = addPhone();
  startServer();

  protocol::Command first = command("info");
  struct Step {
    const char* what;
    Phone* sender;
    protocol::Command command;
    std::optional<Refusal> refused;
  };
  const Refusal tooMany{"command_failed", "too many commands from this phone; try again later"};
  const Step steps[] = {
      {"main key", &main, first, std::nullopt},
      {"extra key", &extra, command("info"), std::nullopt},
      {"main key again: the phone's bound", &main, command("info"), tooMany},
      {"extra key again", &extra, command("info"), tooMany},
      {"a replay is still a duplicate", &extra, first, Refusal{"duplicate", "command has already been processed"}},
      {"another phone", &other, command("info"), std::nullopt},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    auto response = exchange(*step.sender, step.command);
    if (step.refused) {
      expectRefused(response, *step.refused);
    } else {
      ASSERT_TRUE(response) << response.error().text();
      EXPECT_TRUE(response->ok) << response->error;
    }
  }
}

// Phones that open as many connections as the bridge lets them and hold them without a word.
struct Crowd {
  const char* name;
  int phones;
  int extraKeys;    // of each phone
  int dialsPerKey;  // at once
};

class TunnelServerShares : public TunnelServer, public ::testing::WithParamInterface<Crowd> {};

TEST_P(TunnelServerShares, AnotherPhoneIsStillServed) {
  exchangeLimit_ = 30s;  // the held connections keep their handlers for the whole test
  // The crowd's connections that the bridge does not take give up after about three seconds.
  // The phone that must still be served dials as phones do: three seconds of SYNs can pass
  // unanswered on a saturated machine without the bridge being at fault.
  const tunnelnet::netstack::TcpConfig usualTcp = phoneTcp_;
  phoneTcp_.initialRto = 100ms;
  phoneTcp_.minRto = 100ms;
  phoneTcp_.maxSynRetransmissions = 4;
  const Crowd& crowd = GetParam();
  std::vector<std::vector<Phone*>> greedy;  // the keys of each phone of the crowd, main key first
  for (int p = 0; p < crowd.phones; ++p) {
    std::vector<Phone*> keys{&addPhone()};
    std::vector<std::string> extra;
    for (int k = 0; k < crowd.extraKeys; ++k) {
      keys.push_back(&addPhone(false));
      extra.push_back(keys.back()->keyText());
    }
    ASSERT_TRUE(store_->SetExtraKeys(keys.front()->keyText(), extra));
    greedy.push_back(std::move(keys));
  }
  phoneTcp_ = usualTcp;
  Phone& other = addPhone();
  startServer();
  const std::string address = server_->Address();

  std::mutex mu;
  std::vector<std::pair<std::size_t, std::unique_ptr<tunnelnet::Connection>>> held;  // phone, connection
  {
    std::vector<std::jthread> dials;
    for (std::size_t p = 0; p < greedy.size(); ++p) {
      for (Phone* key : greedy[p]) {
        for (int i = 0; i < crowd.dialsPerKey; ++i) {
          dials.emplace_back([&, p, key] {
            auto conn = key->endpoint->dial(Context::background().withTimeout(10s), address, kCommandPort);
            if (!conn) return;
            std::lock_guard lock(mu);
            held.emplace_back(p, std::move(*conn));
          });
        }
      }
    }
  }
  auto served = exchange(other, command("info"));
  ASSERT_TRUE(served) << served.error().text();
  EXPECT_TRUE(served->ok) << served->error;

  // The crowd's connections that the bridge took are those it still answers on.
  std::vector<int> answeredBy(greedy.size());
  for (auto& [p, conn] : held) {
    if (!conn->write(protocol::encodeCommand(command("info")) + "\n")) continue;
    auto answer = readToEnd(*conn);
    if (answer && !answer->empty()) ++answeredBy[p];
  }
  int answered = 0;
  for (std::size_t p = 0; p < greedy.size(); ++p) {
    EXPECT_LE(answeredBy[p], 16) << "phone " << p << " was served more than one phone's share at once";
    answered += answeredBy[p];
  }
  // Three phones at their caps fill the 48 slots before the reserve; a fourth that reaches the
  // reserve still holding fewer than two takes up to two there, as any phone that runs few.
  EXPECT_LE(answered, 48 + 2) << "the last 16 handler slots are kept for phones that run few";
}

INSTANTIATE_TEST_SUITE_P(Crowds, TunnelServerShares,
                         ::testing::Values(Crowd{"OnePhoneWithFourExtraKeys", 1, 4, 16},
                                           Crowd{"FourPhonesAtTheirCaps", 4, 0, 17}),
                         [](const ::testing::TestParamInfo<Crowd>& info) { return info.param.name; });

TEST_F(TunnelServer, ADuplicateIsRefusedAcrossARestartOfTheEndpoint) {
  Phone& phone = addPhone();
  startServer();
  protocol::Command info = command("info");
  ASSERT_TRUE(exchange(phone, info));

  ASSERT_TRUE(server_->Close());
  ASSERT_TRUE(server_->Start(Context::background().withTimeout(20s)));
  // The phone's session belonged to the old endpoint; it starts over.
  phone.endpoint->disconnect(store_->NodeKey().value().publicKey());
  expectRefused(exchange(phone, info), {"duplicate", "command has already been processed"});
}

}  // namespace
}  // namespace velon::tunnel::testing
