/*
 * Runs a real tunnel server against a loopback relay and lets tests talk to it through phone
 * endpoints. SetUp makes the relay and the store, which both the server and the phones need.
 * startServer builds the server from the fixture's fields, so limits, delays and hooks must be set
 * before it. A command then passes through exchange and exchangeRaw to a dialed connection, and
 * readToEnd collects the reply. Log lines gather in logs_ along the way.
 */
#include "tunnel/server_fixture.h"

#include <atomic>
#include <thread>

#include "base/file.h"
#include "base/version.h"
#include "tunnelnet_endpoint/netns.h"

namespace velon::tunnel::testing {

using namespace std::chrono_literals;

// The callback holds a bare pointer to this object, so the LogLines must outlive every logger made
// from it. The lock lets lines arrive while a test is reading.
Logger LogLines::logger() {
  return Logger([this](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }, LogLevel::Debug);
}

std::vector<std::string> LogLines::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

// Searches a copy taken by lines(), so logging is not blocked meanwhile. Parts may occur in any
// order, and an empty list matches every line.
std::vector<std::string> LogLines::matching(std::initializer_list<std::string_view> parts) const {
  std::vector<std::string> found;
  for (const auto& line : lines()) {
    bool all = true;
    for (auto part : parts) all = all && line.find(part) != std::string::npos;
    if (all) found.push_back(line);
  }
  return found;
}

void ServerFixture::SetUp() {
  if (!tunnelnet::testing::insideTestNamespace()) GTEST_SKIP() << tunnelnet::testing::kNamespaceSkipReason;
  auto relay = tunnelnet::testing::TestRelay::local();
  ASSERT_TRUE(relay) << relay.error().text();
  relay_ = std::move(*relay);
  auto store = state::Store::Open(dir_.text("state"), "Test Bridge");
  ASSERT_TRUE(store) << store.error().text();
  store_ = std::move(*store);
}

// Runs after a skipped or failed SetUp too, so it must cope with no phones and a null server.
void ServerFixture::TearDown() {
  // Phones first: nothing should still be dialing when the bridge goes.
  for (auto& phone : phones_) {
    if (phone->endpoint) (void)phone->endpoint->close();
  }
  server_.reset();
}

tunnel::ServerSettings ServerFixture::settings() const {
  tunnel::ServerSettings s;
  s.exchangeLimit = exchangeLimit_;
  s.disconnectDelay = disconnectDelay_;
  s.endpoint.relayDialer = relay_.dialer;
  s.endpoint.relayTiming.backoffMin = 20ms;
  s.endpoint.relayTiming.backoffMax = 200ms;
  s.endpoint.wireguardTimers.rekeyTimeout = 300ms;
  s.endpoint.wireguardTimers.rekeyTimeoutJitter = 10ms;
  s.endpoint.addressFor = addressFor_;
  // Runs last so that a test can override or wrap what was set above, the relay dialer for
  // example.
  if (tuneSettings_) tuneSettings_(s);
  return s;
}

void ServerFixture::startServer(executor::ExecutorOptions executor) {
  // The relay's own region from a region file: no relay list is needed.
  std::string regionFile = dir_.text("region.json");
  state::testing::writeText(pathFromUtf8(regionFile), tunnelnet::derp::toWireJson(relay_.region));
  tunnel::Options options;
  options.DERPMapURL = "http://127.0.0.1:1/no-relay-list-here";
  options.RegionFile = regionFile;
  options.Version = kProgramVersion;
  // Settings are taken by value here, so later changes to the fields do not reach this server. The
  // replay cache belongs to the server and survives its Close and Start.
  server_ = std::make_unique<tunnel::Server>(store_, executor::Executor(std::move(executor)),
                                             std::make_shared<protocol::ReplayCache>(replayLimits_), logs_.logger(), options,
                                             RelayProbe{}, settings());
  if (phoneRemoved_) server_->OnPhoneRemoved(phoneRemoved_);
  auto started = server_->Start(Context::background().withTimeout(20s));
  ASSERT_TRUE(started) << started.error().text();
  // A phone's first handshake should not race the bridge's login to the relay.
  auto bridgeKey = store_->NodeKey().value().publicKey();
  if (relay_.relay) {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!relay_.relay->isConnected(bridgeKey)) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the bridge did not log in to the relay";
      std::this_thread::sleep_for(5ms);
    }
  }
}

tunnelnet::EndpointOptions ServerFixture::phoneOptions(const tunnelnet::NodePrivateKey& key) const {
  tunnelnet::EndpointOptions options;
  options.privateKey = key;
  options.presharedKey = tunnelnet::generatePresharedKey().value();
  options.region = relay_.region;
  options.relayDialer = relay_.dialer;
  options.relayTiming.backoffMin = 20ms;
  options.relayTiming.backoffMax = 200ms;
  options.dialTimeout = 15s;  // generous: Wine on a busy machine is slow
  options.wireguardTimers.rekeyTimeout = 300ms;
  options.wireguardTimers.rekeyTimeoutJitter = 10ms;
  options.addressFor = addressFor_;
  options.tcp = phoneTcp_;
  return options;
}

// The reference stays valid as phones_ grows, because each Phone has its own heap allocation. If
// the endpoint fails to start, the test is marked failed and endpoint stays null.
Phone& ServerFixture::addPhone(bool paired) {
  auto phone = std::make_unique<Phone>();
  phone->key = tunnelnet::generateNodePrivateKey().value();
  auto endpoint = tunnelnet::Endpoint::start(Context::background(), phoneOptions(phone->key));
  EXPECT_TRUE(endpoint) << endpoint.error().text();
  if (endpoint) phone->endpoint = std::move(*endpoint);
  if (paired) {
    state::Client client;
    client.publicKey = phone->keyText();
    // Unpaired phones count too: after one paired and one unpaired phone, the next is "Phone 3".
    client.name = "Phone " + std::to_string(phones_.size() + 1);
    client.pairedAt = now();
    EXPECT_TRUE(store_->AddClient(client));
  }
  phones_.push_back(std::move(phone));
  return *phones_.back();
}

protocol::Command ServerFixture::command(std::string action) {
  static std::atomic<int> counter{0};
  protocol::Command c;
  c.version = protocol::kProtocolVersion;
  // The counter keeps ids apart within a process, even when test threads build commands at once.
  c.id = "cmd-" + std::to_string(++counter) + "-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  c.issuedAt = now();
  c.expiresAt = c.issuedAt + 60s;
  c.action = std::move(action);
  return c;
}

Result<std::string> readToEnd(tunnelnet::Connection& conn) {
  std::string all;
  std::uint8_t buffer[4096];
  for (;;) {
    auto n = conn.read(buffer);
    if (!n) {
      // End of file is the normal finish, even with nothing read. Any other error discards the
      // bytes gathered so far.
      if (is(n.error(), kEndOfFile)) return all;
      return std::unexpected(std::move(n).error());
    }
    all.append(reinterpret_cast<const char*>(buffer), *n);
  }
}

Result<std::string> ServerFixture::exchangeRaw(Phone& phone, std::string_view bytes, bool closeSending,
                                               std::chrono::milliseconds dialLimit) {
  auto conn = VELON_TRY(phone.endpoint->dial(Context::background().withTimeout(dialLimit), server_->Address(),
                                             tunnel::kCommandPort));
  // dialLimit covers only the dial; writing and reading get their own 20 s.
  conn->setDeadline(tunnelnet::Connection::Clock::now() + 20s);
  if (!bytes.empty()) VELON_TRY(conn->write(bytes));
  if (closeSending) VELON_TRY(conn->closeWrite());
  return readToEnd(*conn);
}

Result<protocol::Response> ServerFixture::exchange(Phone& phone, const protocol::Command& command,
                                                   std::chrono::milliseconds dialLimit) {
  std::string answer = VELON_TRY(exchangeRaw(phone, protocol::encodeCommand(command) + "\n", false, dialLimit));
  auto feed = answer.find('\n');
  // The first line feed must be the last byte: "{}\n" has it at 2 with size 3 and passes, while
  // "{}\n{}\n" has size 6 and fails. An empty answer fails as well.
  if (feed == std::string::npos || feed + 1 != answer.size()) {
    return fail("expected exactly one response line, got " + std::to_string(answer.size()) + " bytes: " + answer);
  }
  return protocol::decodeResponse(answer);
}

}  // namespace velon::tunnel::testing
