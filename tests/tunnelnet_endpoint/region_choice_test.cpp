/*
 * Checks how a relay region is chosen from a list and how a list is fetched. The choice tests
 * build their lists with small helpers and replace the network by a probe function: one answers
 * from a table of latencies, another blocks to show how many probes overlap. The fetch test needs
 * the private network namespace and gets its replies from a loopback HTTP server.
 */
#include "tunnelnet/endpoint/region_choice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "base/json.h"
#include "tunnelnet_endpoint/local_http_server.h"
#include "tunnelnet_endpoint/netns.h"

namespace velon::tunnelnet {
namespace {

using namespace std::chrono_literals;
using testing::LocalHttpServer;
using testing::LocalResponse;

// Builds a region with a single node: region(3, "c.test") has code "r3", name "Region 3" and node
// "3a". The host name is what FakeProbe looks up, so it must match the key in a test's latency
// table.
derp::Region region(int id, std::string host, bool avoid = false, bool noHome = false) {
  derp::Region r;
  r.RegionID = id;
  r.RegionCode = "r" + std::to_string(id);
  r.RegionName = "Region " + std::to_string(id);
  r.Avoid = avoid;
  r.NoMeasureNoHome = noHome;
  derp::Node node;
  node.Name = std::to_string(id) + "a";
  node.RegionID = id;
  node.HostName = std::move(host);
  r.Nodes.push_back(node);
  return r;
}

// The map is keyed by region number, so a repeated number would replace the earlier region. The
// vector is taken by value; moving out of it leaves a caller's own copy intact.
derp::RelayList relayList(std::vector<derp::Region> regions) {
  derp::RelayList list;
  for (auto& r : regions) list.Regions[r.RegionID] = std::move(r);
  return list;
}

// A probe that answers from a table of host latencies; hosts not in it do not answer.
struct FakeProbe {
  std::map<std::string, std::chrono::milliseconds> latencies;
  // Atomic because probes may run on several threads at once.
  std::atomic<int> calls{0};
  // The returned function holds a pointer to this object, so the object must outlive the
  // chooseRegion call that uses it. The table is only read while probes run.
  RelayProbe fn() {
    return [this](const Context&, const derp::Node& node) -> std::optional<std::chrono::nanoseconds> {
      ++calls;
      auto it = latencies.find(node.HostName);
      if (it == latencies.end()) return std::nullopt;
      return it->second;
    };
  }
};

// Region 2 is slower than region 1, and region 3 is marked Avoid and missing from the table, yet
// each is chosen when preferred. The count covers both rounds, so 0 shows that neither one probed.
TEST(RegionChoice, PrefersTheListedPreferredRegionWithoutMeasuring) {
  auto list = relayList({region(1, "a.test"), region(2, "b.test"), region(3, "c.test", true)});
  FakeProbe probe{{{"a.test", 5ms}, {"b.test", 50ms}}};
  for (int preferred : {2, 3}) {
    auto chosen = chooseRegion(Context::background(), list, preferred, probe.fn());
    ASSERT_TRUE(chosen) << chosen.error().text();
    EXPECT_EQ(chosen->RegionID, preferred);
  }
  EXPECT_EQ(probe.calls, 0);
}

// Makes a region that no relay connection can use, in one of two ways: without nodes, or with its
// only node marked STUNOnly. The host name stays in the second form, so a probe of it would get an
// answer.
derp::Region withoutRelayNode(int id, std::string host, bool emptyNodes) {
  derp::Region r = region(id, std::move(host));
  if (emptyNodes) {
    r.Nodes.clear();
  } else {
    r.Nodes.front().STUNOnly = true;
  }
  return r;
}

TEST(RegionChoice, ChoosesTheNearestAnsweringRegion) {
  struct Case {
    std::string name;
    int preferred;
    std::vector<derp::Region> regions;
    std::map<std::string, std::chrono::milliseconds> latencies;
    int want;  // 0: no region can be chosen
  };
  // Region 5 has two nodes, at 60 ms and 15 ms in its case. Against region 1 at 20 ms it wins only
  // if its best node counts; judged by its first it would lose.
  auto twoNodes = region(5, "e1.test");
  derp::Node second = twoNodes.Nodes[0];
  second.HostName = "e2.test";
  twoNodes.Nodes.push_back(second);
  // In the cases where a region must be passed over, it has the lowest latency, 1 ms, so the
  // choice would land on it if it were considered. The equal-latency case lists region 8 before
  // region 4, though the list's map is keyed by number.
  std::vector<Case> cases = {
      {"fastest wins", 0, {region(1, "a.test"), region(2, "b.test")}, {{"a.test", 40ms}, {"b.test", 10ms}}, 2},
      {"unlisted preference falls back to latency", 9, {region(1, "a.test"), region(2, "b.test")},
       {{"a.test", 10ms}, {"b.test", 40ms}}, 1},
      {"silent region is not chosen", 0, {region(1, "a.test"), region(2, "b.test")}, {{"b.test", 90ms}}, 2},
      {"Avoid is not chosen by latency", 0, {region(1, "a.test", true), region(2, "b.test")},
       {{"a.test", 1ms}, {"b.test", 90ms}}, 2},
      {"NoMeasureNoHome is not chosen by latency", 0, {region(1, "a.test", false, true), region(2, "b.test")},
       {{"a.test", 1ms}, {"b.test", 90ms}}, 2},
      {"a region counts its fastest node", 0, {region(1, "a.test"), twoNodes},
       {{"a.test", 20ms}, {"e1.test", 60ms}, {"e2.test", 15ms}}, 5},
      {"equal latencies go to the lower region number", 0, {region(8, "h.test"), region(4, "d.test")},
       {{"h.test", 20ms}, {"d.test", 20ms}}, 4},
      {"nothing answers", 0, {region(1, "a.test")}, {}, 0},
      {"only avoided regions", 0, {region(1, "a.test", true)}, {{"a.test", 1ms}}, 0},
      {"empty list", 0, {}, {}, 0},
      {"preferred region without nodes falls back", 3, {region(1, "a.test"), withoutRelayNode(3, "c.test", true)},
       {{"a.test", 10ms}, {"c.test", 1ms}}, 1},
      {"preferred region with only STUN nodes falls back", 3,
       {region(1, "a.test"), withoutRelayNode(3, "c.test", false)}, {{"a.test", 10ms}, {"c.test", 1ms}}, 1},
      {"STUN-only region is not chosen by latency", 0, {withoutRelayNode(3, "c.test", false)}, {{"c.test", 1ms}}, 0},
  };
  for (auto& c : cases) {
    // A new probe for each case, so no latency carries over to the next.
    FakeProbe probe{c.latencies};
    auto chosen = chooseRegion(Context::background(), relayList(c.regions), c.preferred, probe.fn());
    if (c.want == 0) {
      ASSERT_FALSE(chosen) << c.name;
      // Silence, avoided regions, STUN-only regions and an empty list all end in this one error
      // text.
      EXPECT_EQ(chosen.error().text(), "choose relay region: no relay region answered") << c.name;
    } else {
      ASSERT_TRUE(chosen) << c.name << ": " << chosen.error().text();
      EXPECT_EQ(chosen->RegionID, c.want) << c.name;
    }
  }
}

TEST(RegionChoice, MeasuresABoundedNumberOfRegionsAtOnce) {
  constexpr int kRegions = 40;
  std::vector<derp::Region> regions;
  for (int id = 1; id <= kRegions; ++id) regions.push_back(region(id, "h" + std::to_string(id) + ".test"));
  // Each probe holds its place a moment, so that a pool without a bound piles up past it; a
  // probe beyond the bound ends the holding at once.
  constexpr auto kHold = 100ms;
  std::mutex mu;
  std::condition_variable cv;
  std::size_t current = 0, peak = 0;
  int calls = 0;
  // Counts itself in, then waits up to kHold with the mutex released, so that other probes can
  // enter and raise the peak. The answer is the region number in milliseconds: region 1 takes 1 ms
  // and region 40 takes 40 ms, so region 1 must win whatever order the probes finish in.
  RelayProbe probe = [&](const Context&, const derp::Node& node) -> std::optional<std::chrono::nanoseconds> {
    std::unique_lock lock(mu);
    ++calls;
    peak = std::max(peak, ++current);
    cv.notify_all();
    cv.wait_for(lock, kHold, [&] { return current > kMaxProbeThreads; });
    --current;
    return std::chrono::milliseconds(node.RegionID);
  };
  auto chosen = chooseRegion(Context::background(), relayList(regions), 0, probe);
  ASSERT_TRUE(chosen) << chosen.error().text();
  EXPECT_EQ(chosen->RegionID, 1);
  // One call per region: with a single node each, none is skipped or measured twice.
  EXPECT_EQ(calls, kRegions);
  EXPECT_LE(peak, kMaxProbeThreads);
  // Measuring one region after another would give a peak of 1 and still pass the upper bound, so a
  // lower bound is checked as well.
  EXPECT_GE(peak, 2u) << "regions are measured concurrently";
}

class RelayListFetch : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so no socket is opened outside the
  // namespace.
  void SetUp() override {
    if (!testing::insideTestNamespace()) GTEST_SKIP() << testing::kNamespaceSkipReason;
  }
};

TEST_F(RelayListFetch, ReadsTheListServedLocally) {
  auto list = relayList({region(1, "a.test"), region(12, "b.test")});
  Json json = derp::toJson(list);
  // An additional empty object in the served JSON; the fetch has to succeed with it present.
  json["HomeParams"] = Json::object();
  // The handler runs on the server's thread and refers to json, which is declared earlier and so
  // outlives the server.
  LocalHttpServer server([&](const std::string& target) {
    if (target == "/derpmap.json") return LocalResponse{200, toWireJson(json)};
    // One byte more than kRelayListLimit.
    if (target == "/big") return LocalResponse{200, std::string(kRelayListLimit + 1, ' ')};
    if (target == "/garbage") return LocalResponse{200, "{\"Regions\":"};
    return LocalResponse{404, "no"};
  });

  auto fetched = fetchRelayList(Context::background(), server.url("/derpmap.json"));
  ASSERT_TRUE(fetched) << fetched.error().text();
  ASSERT_EQ(fetched->Regions.size(), 2u);
  EXPECT_EQ(fetched->Regions.at(12).Nodes.at(0).HostName, "b.test");

  struct Case {
    std::string target;
    std::string wantPrefix;
  };
  // The 404 text includes the reason phrase that the local server puts in its status line. For the
  // other two only the prefix is compared, as the rest depends on what the decoder reports.
  for (const auto& c : std::vector<Case>{{"/missing", "relay list returned 404 Not Found"},
                                         {"/big", "decode relay list: "},
                                         {"/garbage", "decode relay list: "}}) {
    auto failed = fetchRelayList(Context::background(), server.url(c.target));
    ASSERT_FALSE(failed) << c.target;
    EXPECT_TRUE(failed.error().text().starts_with(c.wantPrefix)) << failed.error().text();
  }
}

}  // namespace
}  // namespace velon::tunnelnet
