/*
 * Tests the tray's link to the companion bridge against a LiveBridge that serves inside the test
 * process, and the encoding of the pairing code. The fixture's directory holds the token file that
 * the link reads; tests steer the outcome by rewriting or removing that file, choosing the port,
 * or setting what the bridge reports. Results are checked on both sides: the state or error that
 * the link returns, and the pairing hosts and revoked keys that the bridge recorded. link() needs
 * the bridge running, as it takes the port from it.
 */
#include "control_link.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "base/file.h"
#include "control/client.h"
#include "live_bridge.h"
#include "net/http_server.h"
#include "qr/qr.h"
#include "support/listener_owners.h"

namespace velon::tray {
namespace {

using namespace testing;
using namespace std::chrono_literals;

class ControlLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tray-link-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    system_ = std::make_unique<ScopedSystemDirectory>(pathToUtf8(dir_));
    auto bridge = LiveBridge::start(pathToUtf8(dir_), "DESKTOP-LINK");
    ASSERT_TRUE(bridge) << bridge.error().text();
    bridge_ = std::move(*bridge);
  }
  void TearDown() override {
    bridge_.reset();
    system_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::shared_ptr<CompanionLink> link(ControlLinkOptions options = linkOptions()) {
    // Overwrites whatever port the caller set; a test that needs another port has to call
    // makeControlLink itself.
    options.port = bridge_->controlPort();
    return makeControlLink(options);
  }
  // For the bridge this test serves in its own process.
  static ControlLinkOptions linkOptions() {
    return {.listeners = testsupport::listenersOfThisProcess(), .peers = testsupport::peersOfThisProcess()};
  }
  // A failed write marks the test as failed but ends only this helper, since ASSERT_TRUE returns
  // from the function it stands in; the test carries on.
  void writeToken(const std::string& text) { ASSERT_TRUE(writeFile(dir_ / "control-token", text, 0600)); }
  // A loopback port that nothing listens on.
  std::uint16_t closedPort() {
    auto listener = net::listenTcp("127.0.0.1", 0);
    EXPECT_TRUE(listener);
    return listener ? listener->port() : 1;
  }

  std::filesystem::path dir_;
  std::unique_ptr<ScopedSystemDirectory> system_;
  std::unique_ptr<LiveBridge> bridge_;
};

TEST_F(ControlLinkTest, TheStateFollowsTheTokenAndTheAnswer) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    bool closedPort = false;
    CompanionState state;
  };
  // The cases run in this order on one directory and one bridge. Removing the token file in the
  // third leaves the fourth to write it anew, and the last restores the right token so that the
  // closed port alone can cause NotRunning.
  const std::string token = bridge_->token();
  const Case cases[] = {
      {"token as the store wrote it", [] {}, false, CompanionState::Ready},
      {"token with white space around it", [&] { writeToken("\n  " + token + " \r\n"); }, false,
       CompanionState::Ready},
      {"no token file", [&] { std::filesystem::remove(dir_ / "control-token"); }, false,
       CompanionState::NotInstalled},
      {"a token the bridge does not accept", [&] { writeToken(token + "x"); }, false, CompanionState::NotRunning},
      {"nothing listening", [&] { writeToken(token); }, true, CompanionState::NotRunning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    ControlLinkOptions options = linkOptions();
    options.port = c.closedPort ? closedPort() : bridge_->controlPort();
    Fetched fetched = makeControlLink(options)->fetchStatus();
    EXPECT_EQ(fetched.state, c.state);
    EXPECT_EQ(fetched.status.has_value(), c.state == CompanionState::Ready);
  }
}

TEST_F(ControlLinkTest, TheStatusCarriesNameSettingsAndPhonesInOrder) {
  state::Settings settings;
  settings.remoteBridge = true;
  settings.power.sleep = false;
  settings.networkScan = false;
  bridge_->setSettings(settings);
  auto l = link();
  auto session = l->beginPairing();
  ASSERT_TRUE(session) << session.error().text();
  auto first = bridge_->pairPhone(session->uri, "Pixel 8");
  ASSERT_TRUE(first) << first.error().text();
  // The second phone gets a session of its own; the list must then hold both in the order they
  // paired, each with the key that pairPhone returned.
  session = l->beginPairing();
  ASSERT_TRUE(session);
  auto second = bridge_->pairPhone(session->uri, "Anna's iPhone");
  ASSERT_TRUE(second) << second.error().text();

  Fetched fetched = l->fetchStatus();
  ASSERT_EQ(fetched.state, CompanionState::Ready);
  ASSERT_TRUE(fetched.status);
  EXPECT_EQ(fetched.status->name, "DESKTOP-LINK");
  EXPECT_EQ(fetched.status->settings, settings);
  EXPECT_EQ(fetched.status->clients, (std::vector<Phone>{{"Pixel 8", *first}, {"Anna's iPhone", *second}}));
}

TEST_F(ControlLinkTest, ARelayIsUnreachableOnlyWhenAFailureKeepsItFromConnecting) {
  struct Case {
    std::string name;
    std::optional<control::RelayStatus> relay;
    bool unreachable;
  };
  // The last two cases both lack a connection and give a reason; lastFailure is what tells a relay
  // that failed from one that is closed because nobody needs it.
  const Case cases[] = {
      {"Remote Bridge off", std::nullopt, false},
      {"connected", control::RelayStatus{.connected = true, .regionCode = "fra"}, false},
      {"closed: no phone needs it", control::RelayStatus{.reason = "no phones are paired"}, false},
      {"refused", control::RelayStatus{.reason = "certificate verify failed", .lastFailure = "certificate verify failed"},
       true},
  };
  auto l = link();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bridge_->setRelay(c.relay);
    Fetched fetched = l->fetchStatus();
    ASSERT_TRUE(fetched.status);
    EXPECT_EQ(fetched.status->relayUnreachable, c.unreachable);
  }
}

TEST_F(ControlLinkTest, PairingAsksForTheComputersOwnAddressesAndUnpairRevokes) {
  auto l = link();
  // Taken before the request, so that the ten minutes can be bounded from both sides without
  // knowing the bridge's exact time: a request made between 12:00:00 and 12:00:01 must expire
  // between 12:10:00 and 12:10:01.
  Time before = now();
  auto session = l->beginPairing();
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_TRUE(session->uri.starts_with("velon://bridge/pair?")) << session->uri;
  EXPECT_NE(session->uri.find("h=127.0.0.1"), std::string::npos) << session->uri;
  EXPECT_GE(session->expiresAt, before + std::chrono::minutes(10));
  EXPECT_LE(session->expiresAt, now() + std::chrono::minutes(10));
  EXPECT_EQ(bridge_->pairingHosts(), (std::vector<std::string>{""}));

  auto key = bridge_->pairPhone(session->uri, "Pixel 8");
  ASSERT_TRUE(key) << key.error().text();
  ASSERT_EQ(l->fetchStatus().status->clients.size(), 1u);
  EXPECT_TRUE(l->unpair(*key));
  EXPECT_TRUE(l->fetchStatus().status->clients.empty());
  // A key that no phone owns is no failure: the list is as the user wants it.
  EXPECT_TRUE(l->unpair(*key));
  EXPECT_EQ(bridge_->revoked(), (std::vector<std::string>{*key, *key}));
}

TEST_F(ControlLinkTest, WithoutAUsableTokenTheStateIsTheError) {
  auto l = link();
  std::filesystem::remove(dir_ / "control-token");
  auto session = l->beginPairing();
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().text(), "Velon Companion isn't installed");
  auto removed = l->unpair("nodekey:01");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text(), "Velon Companion isn't installed");
  EXPECT_TRUE(bridge_->pairingHosts().empty());
  EXPECT_TRUE(bridge_->revoked().empty());

  // The token is put back first; otherwise the error would again be the missing installation and
  // not the closed port.
  writeToken(bridge_->token());
  ControlLinkOptions options = linkOptions();
  options.port = closedPort();
  session = makeControlLink(options)->beginPairing();
  ASSERT_FALSE(session);
  EXPECT_TRUE(is(session.error(), control::kNotRunning)) << session.error().text();
}

TEST_F(ControlLinkTest, AProgramOfAnotherAccountOnThePortGetsNoRequest) {
  ControlLinkOptions options = linkOptions();
  options.port = bridge_->controlPort();
  // The real bridge still listens and the token is right; this lookup alone makes the server's end
  // of the connection look like process 4242 of another account. The link must then refuse before
  // it sends a request.
  options.peers = [](const platform::TcpEndpoint&, const platform::TcpEndpoint& server, platform::FindProcesses) {
    return Result<std::optional<platform::ListeningSocket>>(
        platform::ListeningSocket{platform::kLoopbackIpv4, server.port, {"another-account"}, 4242, "evil.exe"});
  };
  auto l = makeControlLink(options);
  const std::string refusal = "port " + std::to_string(bridge_->controlPort()) +
                              " is held by \"evil.exe\" (process 4242), which runs under another account; stop it "
                              "and start Velon Companion again";

  // The status folds this into NotRunning, as it does a rejected token; beginPairing and unpair
  // give the full reason.
  EXPECT_EQ(l->fetchStatus().state, CompanionState::NotRunning);
  auto session = l->beginPairing();
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().text(), refusal);
  auto removed = l->unpair("nodekey:01");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text(), refusal);
  EXPECT_TRUE(bridge_->pairingHosts().empty());
  EXPECT_TRUE(bridge_->revoked().empty());
}

TEST_F(ControlLinkTest, TheTokenIsReadAgainForEveryCall) {
  const std::string token = bridge_->token();
  auto l = link();
  writeToken("an-old-token");
  EXPECT_EQ(l->fetchStatus().state, CompanionState::NotRunning);
  writeToken(token);
  EXPECT_EQ(l->fetchStatus().state, CompanionState::Ready);
  std::filesystem::remove(dir_ / "control-token");
  EXPECT_EQ(l->fetchStatus().state, CompanionState::NotInstalled);
}

// The call must come back on its own deadline; a link without one would wait for the stall.
template <typename F>
auto withinLimit(F call) {
  // Runs the call on another thread so that a hang becomes a failed expectation. When ready is
  // false the caller must not get() the future, which would block; a future from std::async also
  // blocks in its destructor until the call ends.
  auto result = std::async(std::launch::async, call);
  bool ready = result.wait_for(20s) == std::future_status::ready;
  EXPECT_TRUE(ready) << "the call did not end at its deadline";
  return std::make_pair(ready, std::move(result));
}

TEST_F(ControlLinkTest, SlowAnswersEndAtTheirDeadlines) {
  ControlLinkOptions options = linkOptions();
  options.port = bridge_->controlPort();
  options.statusDeadline = 200ms;
  options.requestDeadline = 300ms;
  // An hour is far beyond the 20 s of withinLimit, so the calls can pass only through the 200 ms
  // and 300 ms deadlines.
  options.clientTimeout = std::chrono::hours(1);
  auto l = makeControlLink(options);
  bridge_->stall(true);

  auto [statusReady, status] = withinLimit([&] { return l->fetchStatus(); });
  auto [pairingReady, pairing] = withinLimit([&] { return l->beginPairing(); });
  // Lifted before the results are used and the futures destroyed, so that a call that missed its
  // deadline can still end and the test does not hang.
  bridge_->stall(false);
  if (statusReady) {
    EXPECT_EQ(status.get().state, CompanionState::NotRunning);
  }
  if (pairingReady) {
    EXPECT_FALSE(pairing.get());
  }
}

TEST(PairingCode, IsEncodedAtLevelMRowByRow) {
  // 16 bytes fit version 1 at level L (21 modules) but need version 2 at level M.
  const std::string text = "velon://bridge/p";
  auto grid = encodePairingCode(text);
  ASSERT_TRUE(grid) << grid.error().text();
  // A version v symbol has 17 + 4v modules a side, so 25 means version 2.
  ASSERT_EQ(grid->size, 25);
  auto code = qr::Encode(text, {.level = qr::Level::M});
  ASSERT_TRUE(code);
  for (int row = 0; row < grid->size; ++row) {
    for (int column = 0; column < grid->size; ++column) {
      // The grid takes row then column, while dark() takes column then row.
      ASSERT_EQ(grid->at(row, column), code->dark(column, row)) << row << "," << column;
    }
  }
  // Every symbol has one dark module beside the lower-left finder, in column 8: rows and
  // columns swapped would put it in row 8.
  EXPECT_TRUE(grid->at(grid->size - 8, 8));
}

TEST(PairingCode, ATextTooLongForAnySymbolFails) {
  // The largest symbol, version 40, holds 2953 bytes at level L and 2331 at level M, so 3000 fit
  // neither; lower-case letters rule out the denser alphanumeric mode.
  auto grid = encodePairingCode(std::string(3000, 'a'));
  ASSERT_FALSE(grid);
  EXPECT_TRUE(is(grid.error(), qr::kDataTooLong)) << grid.error().text();
}

}  // namespace
}  // namespace velon::tray
