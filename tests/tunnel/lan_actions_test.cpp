// The three LAN actions through the tunnel, carried out on a test host behind a veth pair
// (tests/platform/test_hosts.sh, suite "tunnel").
#include <gtest/gtest.h>

#include <cstdio>

#include "base/random.h"
#include "platform/test_hosts.h"
#include "tunnel/server_fixture.h"

namespace velon::tunnel::testing {
namespace {

using namespace std::chrono_literals;

// Both lookups at the end pass this endpoint, yet the companion datagram is reported as bound to
// port 20388, so port 9 here does not narrow what they find.
const platform::Endpoint4 kSink{{10, 213, 31, 2}, 9};

class TunnelLanActions : public ServerFixture {};

TEST_F(TunnelLanActions, RunThroughTheExecutorAndAnswerWithItsResult) {
  VELON_REQUIRE_TEST_HOSTS();
  Phone& phone = addPhone();
  // Hardware addresses of this run only: the sink keeps what earlier runs sent.
  std::uint8_t run[2];
  ASSERT_TRUE(fillRandom(run));
  char suffix[8];
  std::snprintf(suffix, sizeof suffix, "%02x:%02x", run[0], run[1]);
  // The two addresses differ in their fourth byte, 31 against 32, so neither the wake packet nor
  // the companion message can pass for the other. The leading 02 marks them as locally
  // administered, outside the range given to real hardware.
  const std::string wakeMac = "02:00:5e:31:" + std::string(suffix);
  const std::string companionMac = "02:00:5e:32:" + std::string(suffix);
  executor::ExecutorOptions lan;
  lan.probe = executor::ProbeLimits{3, 100ms, 300ms};
  startServer(lan);

  struct Case {
    std::string name;
    std::string action;
    protocol::Target target;
    bool ok;
    std::optional<bool> awake;
    bool timed;          // responseTimeMs present
    std::string error;   // the start of the message when refused
  };
  // A silent host is a result and not a failure: ok stays true, awake is false and there is no
  // response time. Where awake does not apply it must be absent, which the comparison below tells
  // apart from false.
  for (const auto& c : std::vector<Case>{
           {"wake", "wake", {"10.213.31.2", 0, wakeMac, ""}, true, std::nullopt, false, ""},
           {"status of a live host", "status", {"10.213.31.2", 0, "", ""}, true, true, true, ""},
           {"status of a silent address", "status", {"10.213.31.99", 0, "", ""}, true, false, false, ""},
           {"companion", "companion", {"10.213.31.2", 0, companionMac, "lock"}, true, std::nullopt, false, ""},
           {"wake with a bad MAC", "wake", {"10.213.31.2", 0, "not a mac", ""}, false, std::nullopt, false, "invalid MAC address: "},
           {"companion word not known", "companion", {"10.213.31.2", 0, "", "hibernate"}, false, std::nullopt, false,
            R"(unsupported companion command "hibernate")"},
       }) {
    SCOPED_TRACE(c.name);
    protocol::Command command = ServerFixture::command(c.action);
    command.target = c.target;
    auto response = exchange(phone, command);
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->ok, c.ok) << response->error;
    EXPECT_EQ(response->awake, c.awake);
    EXPECT_EQ(response->responseTimeMs.has_value(), c.timed);
    if (!c.ok) {
      EXPECT_EQ(response->code, "command_failed");
      EXPECT_TRUE(response->error.starts_with(c.error)) << response->error;
    }
  }

  auto hex = [](std::string mac) {
    std::erase(mac, ':');
    return mac;
  };
  // A magic packet starts with six ff bytes followed by the hardware address, so 02:00:5e:31:0a:ff
  // is looked up as ffffffffffff02005e310aff.
  auto magic = testhosts::sinkLines("vlt-a", kSink, "ffffffffffff" + hex(wakeMac));
  ASSERT_EQ(magic.size(), 1u);
  EXPECT_EQ(magic.front().bound, "10.213.31.2:9");
  // The lookup goes by the bytes of the JSON text, so key order and the lack of spaces matter. The
  // word "lock" from the command has to arrive as the number 3.
  std::string companion = testhosts::toHex(R"({"MacAddress":")" + companionMac + R"(","Command":3})");
  auto datagrams = testhosts::sinkLines("vlt-a", kSink, companion);
  ASSERT_EQ(datagrams.size(), 1u);
  EXPECT_EQ(datagrams.front().bound, "10.213.31.2:20388");
}

}  // namespace
}  // namespace velon::tunnel::testing
