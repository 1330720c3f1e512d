// Execute against test hosts: namespaces behind veth pairs with UDP sinks in them
// (tests/platform/test_hosts.sh, suite "executor").
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "commands.h"
#include "executor/executor.h"
#include "platform/test_hosts.h"

namespace velon::executor {
namespace {

using namespace std::chrono_literals;
using testhosts::SinkLine;

const platform::Endpoint4 kSinkA{{10, 213, 1, 2}, 9};
const platform::Endpoint4 kSinkB{{10, 213, 2, 2}, 9};

using testsupport::command;

std::map<std::string, int> countByAddress(const std::vector<SinkLine>& lines) {
  std::map<std::string, int> out;
  for (const auto& l : lines) ++out[l.bound];
  return out;
}

// Only our own test links, so that nothing goes to networks other tests may have made.
ExecutorOptions onTestLinks() {
  ExecutorOptions o;
  o.listInterfaces = []() -> Result<std::vector<platform::NetInterface>> {
    auto all = VELON_TRY(platform::listInterfaces());
    std::vector<platform::NetInterface> ours;
    for (auto& ni : all) {
      if (ni.hardwareAddress.size() == 6 && ni.hardwareAddress[0] == 0x02 && ni.hardwareAddress[3] <= 0x02 &&
          ni.hardwareAddress[2] == 0x5e) {
        ours.push_back(ni);
      }
    }
    // The first link twice, as two interfaces on one network would be.
    if (!ours.empty()) ours.push_back(ours.front());
    return ours;
  };
  return o;
}

TEST(WakeOnTestHosts, UnicastDirectedAndLimitedBroadcastOnceEach) {
  VELON_REQUIRE_TEST_HOSTS();
  const std::string mac = "02:00:5e:aa:00:01";
  auto result = Executor(onTestLinks()).Execute(command("wake", {"10.213.1.2", 0, mac, ""}));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_FALSE(result->awake);

  auto lines = testhosts::sinkLines("vle-a", kSinkA, "ffffffffffff" "02005eaa0001");
  EXPECT_EQ(countByAddress(lines), (std::map<std::string, int>{
                                       {"10.213.1.2:9", 1}, {"10.213.1.255:9", 1}, {"255.255.255.255:9", 1}}));
  for (const auto& l : lines) {
    EXPECT_EQ(l.length, 102u);
    std::string expected = "ffffffffffff";
    for (int i = 0; i < 16; ++i) expected += "02005eaa0001";
    EXPECT_EQ(l.hex, expected);
  }
  // The other network sees nothing of a wake aimed at the first.
  EXPECT_TRUE(testhosts::sinkLines("vle-b", kSinkB, "02005eaa0001").empty());
}

TEST(WakeOnTestHosts, NoDeviceAddressReachesEveryLocalNetwork) {
  VELON_REQUIRE_TEST_HOSTS();
  for (const char* address : {"", "8.8.8.8", "255.255.255.255"}) {
    SCOPED_TRACE(address);
    static int n = 0;
    char mac[32];
    std::snprintf(mac, sizeof mac, "02-00-5e-bb-00-%02x", ++n);
    char macHex[16];
    std::snprintf(macHex, sizeof macHex, "02005ebb00%02x", n);
    auto result = Executor(onTestLinks()).Execute(command("wake", {address, 40009, mac, ""}));
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(countByAddress(testhosts::sinkLines("vle-a", kSinkA, macHex)),
              (std::map<std::string, int>{{"10.213.1.255:40009", 1}, {"255.255.255.255:40009", 1}}));
    EXPECT_EQ(countByAddress(testhosts::sinkLines("vle-b", kSinkB, macHex)),
              (std::map<std::string, int>{{"10.213.2.255:40009", 1}}));
  }
}

TEST(CompanionOnTestHosts, DatagramReachesTheListenerByNameAndByAddress) {
  VELON_REQUIRE_TEST_HOSTS();
  ExecutorOptions o = onTestLinks();
  o.lookup = [](const std::string& host) -> Result<std::vector<platform::IpAddress>> {
    if (host == "desk.test") {
      return std::vector<platform::IpAddress>{platform::Ipv4{203, 0, 113, 5}, platform::Ipv4{10, 213, 1, 2}};
    }
    return fail("no such host");
  };
  Executor executor(o);
  ASSERT_TRUE(executor.Execute(command("companion", {"desk.test", 0, "AA-bb-CC-00-11-22", "SHUTDOWN"})));
  ASSERT_TRUE(executor.Execute(command("companion", {"10.213.1.2", 40388, "aa:bb:cc:00:11:33", "lock"})));

  std::string first = testhosts::toHex(R"({"MacAddress":"AA-bb-CC-00-11-22","Command":0})");
  auto lines = testhosts::sinkLines("vle-a", kSinkA, first);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].bound, "10.213.1.2:20388");
  EXPECT_EQ(lines[0].hex, first);

  std::string second = testhosts::toHex(R"({"MacAddress":"aa:bb:cc:00:11:33","Command":3})");
  lines = testhosts::sinkLines("vle-a", kSinkA, second);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].bound, "10.213.1.2:40388");
}

ExecutorOptions shortProbe() {
  ExecutorOptions o;
  o.probe = ProbeLimits{3, 100ms, 300ms};
  o.systemPingDeadline = 1500ms;
  return o;
}

TEST(StatusOnTestHosts, LiveHostIsAwakeWithAResponseTime) {
  VELON_REQUIRE_TEST_HOSTS();
  auto result = Executor(shortProbe()).Execute(command("status", {"10.213.1.2", 0, "", ""}));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->awake, true);
  ASSERT_TRUE(result->responseTimeMs);
  EXPECT_GE(*result->responseTimeMs, 0);
  EXPECT_LT(*result->responseTimeMs, 300);
}

TEST(StatusOnTestHosts, UnusedAddressIsAsleepWithoutResponseTime) {
  VELON_REQUIRE_TEST_HOSTS();
  auto started = std::chrono::steady_clock::now();
  auto result = Executor(shortProbe()).Execute(command("status", {"10.213.1.77", 0, "", ""}));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->awake, false);
  EXPECT_FALSE(result->responseTimeMs);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
}

TEST(StatusOnTestHosts, SystemPingWhenIcmpIsRefused) {
  VELON_REQUIRE_TEST_HOSTS();
  ExecutorOptions o = shortProbe();
  o.openEcho = [](const platform::Ipv4&) -> Result<std::unique_ptr<platform::EchoSocket>> {
    return fail(Error("socket: operation not permitted"));
  };
  Executor executor(o);
  auto live = executor.Execute(command("status", {"10.213.1.2", 0, "", ""}));
  ASSERT_TRUE(live) << live.error().text();
  EXPECT_EQ(live->awake, true);
  EXPECT_FALSE(live->responseTimeMs);

  // The system ping waits up to 10 s for an answer; the shortened deadline kills it first.
  auto silent = executor.Execute(command("status", {"10.213.1.77", 0, "", ""}));
  ASSERT_TRUE(silent) << silent.error().text();
  EXPECT_EQ(silent->awake, false);
  EXPECT_FALSE(silent->responseTimeMs);
}

// After the system-ping test on purpose: under Wine that test relies on the neighbour lookup for
// its silent address (begun by the test before it) still running when its deadline passes, and
// 1.5 s spent here in between would let the lookup fail first.
TEST(StatusOnTestHosts, ReplyAfterItsOwnSlotStillCountsAsAwake) {
  VELON_REQUIRE_TEST_HOSTS();
  // This host answers every echo request 1.5 s late: after the next request has gone out, well
  // within the probe's limit (the product's own limits here).
  auto result = Executor().Execute(command("status", {"10.213.3.2", 0, "", ""}));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->awake, true);
  ASSERT_TRUE(result->responseTimeMs);
  EXPECT_GE(*result->responseTimeMs, 1400);
  EXPECT_LT(*result->responseTimeMs, 3000);
}

}  // namespace
}  // namespace velon::executor
