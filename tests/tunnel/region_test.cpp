// Relay region selection: relay lists from a local HTTPS server (plain HTTP in the Windows
// build, which serves no TLS), relay latencies from a scripted probe.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "state/support.h"
#include "test_server.h"
#include "tunnel/relay_list.h"
#include "tunnel/server.h"
#include "tunnelnet_endpoint/netns.h"
#ifndef _WIN32
#include "self_signed.h"
#endif

namespace velon::tunnel {
namespace {

using namespace std::chrono_literals;
using net::testing::TestHttpServer;
using net::testing::TestReply;
using net::testing::TestRequest;
using state::testing::ScopedEnv;
using state::testing::TempDir;

// A region whose nodes are named by host; they dial a loopback port where nothing listens, so
// an endpoint homed there starts but never reaches a relay.
derp::Region region(int id, std::string code, std::vector<std::string> hosts) {
  derp::Region r;
  r.RegionID = id;
  r.RegionCode = code;
  r.RegionName = "Region " + code;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    derp::Node node;
    // Names a node after its region number and its place in the host list: the second host of
    // region 1 becomes "1b".
    node.Name = std::to_string(id) + static_cast<char>('a' + i);
    node.RegionID = id;
    // The host name is the key the scripted probe looks latencies up by, so two regions that share
    // a host also share its latency.
    node.HostName = hosts[i];
    node.IPv4 = "127.0.0.1";
    node.DERPPort = 1;
    r.Nodes.push_back(node);
  }
  return r;
}

derp::RelayList listOf(std::initializer_list<derp::Region> regions) {
  derp::RelayList list;
  // Keyed by number, so of two regions with the same RegionID only the later one stays in the
  // list.
  for (const auto& r : regions) list.Regions[r.RegionID] = r;
  return list;
}

// Region 1 has two hosts so that tests can let one of them answer while the other is silent or
// slow; the other two regions have a single host each.
const derp::Region kA = region(1, "aaa", {"a1.test", "a2.test"});
const derp::Region kB = region(2, "bbb", {"b1.test"});
const derp::Region kC = region(3, "ccc", {"c1.test"});

// Collects log lines from the servers under test. The logger it hands out keeps a pointer to this
// object, so it has to outlive each server that logs through it; the fixture owns it while the
// servers are locals of the tests.
class LogLines {
 public:
  Logger logger() {
    return Logger([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    }, LogLevel::Debug);
  }
  // Finds lines by plain substring and returns copies. Lines are never cleared, so a test that
  // runs several servers also sees the lines of the earlier ones.
  std::vector<std::string> matching(std::string_view part) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> found;
    for (const auto& line : lines_) {
      if (line.find(part) != std::string::npos) found.push_back(line);
    }
    return found;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Gives each test its own state directory, store and list server. A test sets the served list and
// the latencies, makes a server, and then compares the region saved in the store or named in the
// address. The list handler and the probe may run on other threads, so what they share with the
// test body is guarded by mu_.
class RegionSelection : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp at once and leaves store_ and server_ null; a derived fixture
    // has to check IsSkipped() before it builds on them.
    if (!tunnelnet::testing::insideTestNamespace()) GTEST_SKIP() << tunnelnet::testing::kNamespaceSkipReason;
    auto store = state::Store::Open(dir_.text("state"), "Test Bridge");
    ASSERT_TRUE(store) << store.error().text();
    store_ = std::move(*store);
    auto route = [this](const TestRequest& request) {
      std::lock_guard lock(mu_);
      // Counts a request before looking at its path, so a zero from listRequests() means the
      // server was not contacted at all.
      ++listRequests_;
      if (request.target != "/relays.json") return TestReply{.status = 404};
      return reply_;
    };
#ifdef _WIN32
    server_ = std::make_unique<TestHttpServer>(route);
    scheme_ = "http";
#else
    auto pem = testrelay::makeSelfSignedCertificate({"127.0.0.1"});
    ASSERT_TRUE(pem) << pem.error().text();
    pem_ = *pem;
    server_ = std::make_unique<TestHttpServer>(route, pem->certificate, pem->privateKey);
    // Trusted the way the system store would be: OpenSSL reads SSL_CERT_FILE.
    state::testing::writeText(dir_.path() / "ca.pem", pem->certificate);
    // Kept in a member instead of a local so that the setting lasts through the test body, where
    // the list is fetched.
    trust_.emplace("SSL_CERT_FILE", dir_.text("ca.pem"));
    scheme_ = "https";
#endif
    serve(listOf({kA, kB, kC}));
  }

  void serve(const derp::RelayList& list) { serveRaw(200, derp::toWireJson(list)); }
  // Status and body change together under the lock, so a request gets either the old reply or the
  // new one, never a mix. The reply stays in force until the next call.
  void serveRaw(int status, std::string body) {
    std::lock_guard lock(mu_);
    reply_ = TestReply{.status = status, .body = std::move(body)};
  }
  int listRequests() {
    std::lock_guard lock(mu_);
    return listRequests_;
  }
  std::string listURL() const {
    return scheme_ + "://127.0.0.1:" + std::to_string(server_->port()) + "/relays.json";
  }

  // Latencies by host name; a host not in the map does not answer.
  void latencies(std::map<std::string, std::chrono::milliseconds> byHost) {
    std::lock_guard lock(mu_);
    latency_ = std::move(byHost);
  }
  int probes() {
    std::lock_guard lock(mu_);
    return probes_;
  }
  // Answers at once with the scripted figure instead of waiting that long, so the tests can use
  // large latencies without slowing down. The count goes up before the lookup, so probes of silent
  // hosts count too.
  RelayProbe probe() {
    return [this](const Context&, const derp::Node& node) -> std::optional<std::chrono::nanoseconds> {
      std::lock_guard lock(mu_);
      ++probes_;
      auto it = latency_.find(node.HostName);
      if (it == latency_.end()) return std::nullopt;
      return it->second;
    };
  }

  // Each server made here works on the same store, so a region pinned through one is still saved
  // when the next one is made. An empty regionFile means no override: the region then comes from
  // the store and the relay list.
  std::unique_ptr<Server> makeServer(std::string regionFile = {}) {
    Options options;
    options.DERPMapURL = listURL();
    options.RegionFile = std::move(regionFile);
    options.Version = "2.0.2";
    ServerSettings settings;
    // The relay addresses in these regions lead to a dead port, so connection attempts fail;
    // retries wait between 50 ms and 500 ms.
    settings.endpoint.relayTiming.backoffMin = 50ms;
    settings.endpoint.relayTiming.backoffMax = 500ms;
    return std::make_unique<Server>(store_, executor::Executor(), std::make_shared<protocol::ReplayCache>(),
                                    logs_.logger(), options, probe(), settings);
  }

  // Reads the region from the store, not from a server, so it shows what a later start would find.
  // Text that does not parse fails the test here, so that it can't pass for a missing pin.
  std::optional<derp::Region> pinned() {
    std::string saved = store_->Snapshot().region;
    if (saved.empty()) return std::nullopt;
    auto parsed = derp::parseRegion(saved);
    EXPECT_TRUE(parsed) << parsed.error().text();
    return parsed ? std::optional(*parsed) : std::nullopt;
  }

  TempDir dir_;
  std::shared_ptr<state::Store> store_;
  std::unique_ptr<TestHttpServer> server_;
  std::optional<ScopedEnv> trust_;
  std::string scheme_;
#ifndef _WIN32
  testrelay::CertificatePem pem_;
#endif
  LogLines logs_;

  std::mutex mu_;
  TestReply reply_;
  int listRequests_ = 0;
  std::map<std::string, std::chrono::milliseconds> latency_;
  int probes_ = 0;
};

TEST_F(RegionSelection, FirstStartLetsTheLibraryChooseAndPinsItsChoice) {
  // With nothing pinned the lowest latency wins: 20 ms for b1.test against 30 and 45, so region 2
  // is chosen and saved.
  latencies({{"a1.test", 45ms}, {"b1.test", 20ms}, {"c1.test", 30ms}});
  auto server = makeServer();
  ASSERT_TRUE(server->Start(Context::background()));
  EXPECT_EQ(pinned(), kB);
  EXPECT_EQ(listRequests(), 1) << "only the library's own read of the list";
  ASSERT_TRUE(server->Close());
}

TEST_F(RegionSelection, RefreshAtStart) {
  derp::Region renumbered = region(7, "new", {"a2.test"});
  std::string over = derp::toWireJson(listOf({kA, kB}));
  // Puts a padding member before the closing brace. The document is valid JSON as a whole, but a
  // reader that stops at the limit ends inside the padding string and cannot decode it.
  over.insert(over.size() - 1, R"(,"pad":")" + std::string(kRelayListLimit, ' ') + "\"");
  struct Case {
    std::string name;
    derp::RelayList list;
    std::optional<std::string> raw;  // served instead of the list, with status 200 unless rawStatus
    int rawStatus = 200;
    std::map<std::string, std::chrono::milliseconds> latency;
    derp::Region want;
    // Text that exactly one log line must contain; empty skips the check.
    std::string logged;
  };
  // Each case starts from a pin on region aaa. At 45 ms it stays against 20 ms and moves for 14
  // ms; with nodes at 90 and 50 ms it counts as 50. In the oversized case bbb answers in 14 ms, so
  // staying on aaa shows that the list was not used. Once aaa is gone or silent, the nearest other
  // region wins without having to be much faster: ccc at 30 ms against bbb at 40.
  std::vector<Case> cases = {
      {"20 ms elsewhere is not enough against 45 ms", listOf({kA, kB}), {}, 200,
       {{"a1.test", 45ms}, {"b1.test", 20ms}}, kA, ""},
      {"14 ms elsewhere is", listOf({kA, kB}), {}, 200, {{"a1.test", 45ms}, {"b1.test", 14ms}}, kB,
       "msg=\"a faster relay region is available\" from=aaa to=bbb fromMs=45 toMs=14"},
      {"the region's best node counts", listOf({kA, kB}), {}, 200,
       {{"a1.test", 90ms}, {"a2.test", 50ms}, {"b1.test", 14ms}}, kB, "fromMs=50 toMs=14"},
      {"renumbered but with the same host", listOf({renumbered, kB}), {}, 200,
       {{"a2.test", 10ms}, {"b1.test", 20ms}}, renumbered, ""},
      {"relay list answers 500", {}, "oops", 500, {}, kA,
       "level=WARN msg=\"unable to refresh relay servers; using the saved list\" error=\"relay list returned 500 "},
      {"relay list over 1 MiB", {}, over, 200, {{"a1.test", 45ms}, {"b1.test", 14ms}}, kA,
       "error=\"decode relay list: "},
      {"no longer listed", listOf({kB, kC}), {}, 200, {{"b1.test", 40ms}, {"c1.test", 30ms}}, kC,
       "msg=\"relay region is no longer listed; picking the nearest one\" region=aaa"},
      {"not answering", listOf({kA, kB, kC}), {}, 200, {{"b1.test", 20ms}, {"c1.test", 30ms}}, kB,
       "msg=\"relay region isn't answering; picking the nearest working one\" region=aaa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.raw) {
      serveRaw(c.rawStatus, *c.raw);
    } else {
      serve(c.list);
    }
    latencies(c.latency);
    auto server = makeServer();
    // Overwrites the region the previous case left in the shared store, so that the cases do not
    // depend on their order.
    ASSERT_TRUE(server->Pin(kA));
    auto started = server->Start(Context::background());
    ASSERT_TRUE(started) << started.error().text();
    EXPECT_EQ(pinned(), c.want);
    // The address must carry the chosen region and no other, and agree with what was saved.
    EXPECT_EQ(tunnelnet::parseAddress(server->Address())->regions, std::vector<derp::Region>{c.want});
    if (!c.logged.empty()) {
      // The log still holds the lines of earlier cases, so a new case needs text that none of
      // those lines contain.
      EXPECT_EQ(logs_.matching(c.logged).size(), 1u);
    }
    ASSERT_TRUE(server->Close());
  }
}

TEST_F(RegionSelection, RegionFileOverridesTheSavedRegionAndIsNeverRefreshed) {
  std::string file = dir_.text("region.json");
  state::testing::writeText(pathFromUtf8(file), derp::toWireJson(kC));
  // Without the override these figures would move the pin from aaa at 45 ms to bbb at 5 ms. The
  // file's own host c1.test has no latency, so a probe of it would go unanswered.
  latencies({{"a1.test", 45ms}, {"b1.test", 5ms}});
  auto server = makeServer(file);
  ASSERT_TRUE(server->Pin(kA));
  ASSERT_TRUE(server->Start(Context::background()));
  EXPECT_EQ(tunnelnet::parseAddress(server->Address())->regions.front(), kC);
  EXPECT_EQ(pinned(), kC) << "the region in use is still copied into the state";
  // Healthy is reported although ccc would not answer a probe: with a region file neither the list
  // nor the probe is consulted, as the two zero counts below confirm.
  EXPECT_EQ(server->CheckRegion(Context::background()), RegionHealthy);
  EXPECT_EQ(server->FasterRegion(Context::background()), std::nullopt);
  EXPECT_EQ(listRequests(), 0);
  EXPECT_EQ(probes(), 0);
}

TEST_F(RegionSelection, OnlyTheAdministratorsRegionFileCanSwitchCertificateChecksOff) {
  // Takes the region by value, so the shared constants keep their certificate checks.
  auto unchecked = [](derp::Region r) {
    for (auto& node : r.Nodes) node.InsecureForTests = true;
    return r;
  };
  auto checked = [](derp::Region r) {
    derp::keepCertificateChecks(r);
    return r;
  };
  const derp::Region uncheckedA = unchecked(kA), uncheckedB = unchecked(kB), uncheckedC = unchecked(kC);
  std::string file = dir_.text("region.json");
  state::testing::writeText(pathFromUtf8(file), derp::toWireJson(uncheckedC));
  struct Case {
    std::string name;
    std::optional<derp::Region> pin;  // saved before the start
    std::optional<std::string> raw;   // served instead of the list of unchecked regions
    bool regionFile;
    derp::Region want;
  };
  // The pins and the served list all carry the switched-off checks; only the region file may pass
  // them on to the address. With no pin, bbb wins at 40 ms against 45; with aaa pinned, that lead
  // is too small to move.
  const Case cases[] = {
      {"the library's own choice from the list", std::nullopt, std::nullopt, false, kB},
      {"a pin refreshed from the list", uncheckedA, std::nullopt, false, kA},
      {"a saved pin when the list cannot be read", uncheckedA, "oops", false, kA},
      {"the region file", uncheckedA, std::nullopt, true, uncheckedC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.raw) {
      serveRaw(500, *c.raw);
    } else {
      serve(listOf({uncheckedA, uncheckedB}));
    }
    latencies({{"a1.test", 45ms}, {"b1.test", 40ms}});
    // Clears the region directly in the store, so that the case without a pin really begins
    // without one.
    ASSERT_TRUE(store_->Update([](state::State& s) { s.region.clear(); }));
    auto server = makeServer(c.regionFile ? file : "");
    if (c.pin) {
      ASSERT_TRUE(server->Pin(*c.pin));
    }
    ASSERT_TRUE(server->Start(Context::background()));
    EXPECT_EQ(tunnelnet::parseAddress(server->Address())->regions, std::vector<derp::Region>{c.want});
    ASSERT_TRUE(server->Close());
  }

  // Nor does a faster region found in the list later.
  serve(listOf({uncheckedA, uncheckedB}));
  // 10 ms against 90 is enough to propose a move, so the result is a region taken from the
  // unchecked list, and it must come back with its checks on.
  latencies({{"a1.test", 90ms}, {"b1.test", 10ms}});
  auto server = makeServer();
  ASSERT_TRUE(server->Pin(kA));
  EXPECT_EQ(server->FasterRegion(Context::background()), checked(uncheckedB));
}

TEST_F(RegionSelection, StartFailsOnARegionItCannotRead) {
  struct Case {
    std::string name;
    std::optional<std::string> file;  // contents of the region file; none: no such file
    bool useFile;
    std::string saved;
    std::string want;
  };
  // The bad region file and the bad saved region are both valid JSON of the wrong kind, an array
  // and a string, so decoding has to check the shape and not just the syntax.
  for (const auto& c : std::vector<Case>{
           {"missing region file", std::nullopt, true, "", "read relay region: "},
           {"region file not a region", "[1,2]", true, "", "decode relay region: "},
           {"saved region not a region", std::nullopt, false, R"("text")", "decode saved relay region: "},
       }) {
    SCOPED_TRACE(c.name);
    std::string file = dir_.text("bad-region.json");
    // Removes the previous case's file; otherwise a case without contents could read that one
    // instead of finding none.
    std::filesystem::remove(pathFromUtf8(file));
    if (c.file) state::testing::writeText(pathFromUtf8(file), *c.file);
    ASSERT_TRUE(store_->Update([&](state::State& s) { s.region = c.saved; }));
    auto server = makeServer(c.useFile ? file : "");
    auto started = server->Start(Context::background());
    ASSERT_FALSE(started);
    // Only the start of the message is fixed; what follows depends on the underlying error.
    EXPECT_TRUE(started.error().text().starts_with(c.want)) << started.error().text();
    EXPECT_EQ(server->Address(), "");
  }
}

TEST_F(RegionSelection, HealthOfThePinnedRegion) {
  struct Case {
    std::string name;
    std::optional<derp::Region> pin;
    int status;
    derp::RelayList list;
    std::map<std::string, std::chrono::milliseconds> latency;
    RegionHealth want;
  };
  derp::Region moved = region(9, "moved", {"a1.test"});
  // One answering node is enough for a healthy region, and a shared host keeps it listed under a
  // new number. Without a pin or a readable list there is no verdict, which is kept apart from the
  // two bad ones: listed but silent, and gone from the list.
  for (const auto& c : std::vector<Case>{
           {"no pin", std::nullopt, 200, listOf({kA}), {{"a1.test", 5ms}}, RegionUndetermined},
           {"relay list answers 500", kA, 500, listOf({kA}), {{"a1.test", 5ms}}, RegionUndetermined},
           {"answering", kA, 200, listOf({kA, kB}), {{"a2.test", 5ms}}, RegionHealthy},
           {"listed under a new number", kA, 200, listOf({moved}), {{"a1.test", 5ms}}, RegionHealthy},
           {"no node answers", kA, 200, listOf({kA, kB}), {{"b1.test", 5ms}}, RegionUnreachable},
           {"gone from the list", kA, 200, listOf({kB}), {{"b1.test", 5ms}}, RegionRemoved},
       }) {
    SCOPED_TRACE(c.name);
    // The 500 reply still carries a valid list, so the status alone has to make the server reject
    // it.
    serveRaw(c.status, derp::toWireJson(c.list));
    latencies(c.latency);
    auto server = makeServer();
    // The else branch matters: the store outlives each server, so a case without a pin has to
    // remove the one saved before it.
    ASSERT_TRUE(c.pin ? server->Pin(*c.pin) : server->Unpin());
    EXPECT_EQ(server->CheckRegion(Context::background()), c.want);
  }
}

TEST_F(RegionSelection, FasterRegionLater) {
  struct Case {
    std::string name;
    std::optional<derp::Region> pin;
    int status;
    derp::RelayList list;
    std::map<std::string, std::chrono::milliseconds> latency;
    std::optional<derp::Region> want;
  };
  // A move is proposed only when both sides were measured: 45 ms against 14 moves to bbb, which
  // also beats ccc at 15. A pinned region that is silent or gone gives no proposal, even with
  // another at 1 ms; CheckRegion reports those states instead.
  for (const auto& c : std::vector<Case>{
           {"45 against 20: stays", kA, 200, listOf({kA, kB}), {{"a1.test", 45ms}, {"b1.test", 20ms}}, std::nullopt},
           {"45 against 14: moves", kA, 200, listOf({kA, kB, kC}),
            {{"a1.test", 45ms}, {"b1.test", 14ms}, {"c1.test", 15ms}}, kB},
           {"current not answering", kA, 200, listOf({kA, kB}), {{"b1.test", 1ms}}, std::nullopt},
           {"no other region answering", kA, 200, listOf({kA, kB}), {{"a1.test", 500ms}}, std::nullopt},
           {"no pin", std::nullopt, 200, listOf({kA, kB}), {{"a1.test", 45ms}, {"b1.test", 1ms}}, std::nullopt},
           {"relay list answers 500", kA, 500, listOf({kA, kB}), {{"a1.test", 45ms}, {"b1.test", 1ms}}, std::nullopt},
           {"pinned region gone", kA, 200, listOf({kB, kC}), {{"b1.test", 1ms}, {"c1.test", 2ms}}, std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    serveRaw(c.status, derp::toWireJson(c.list));
    latencies(c.latency);
    auto server = makeServer();
    ASSERT_TRUE(c.pin ? server->Pin(*c.pin) : server->Unpin());
    EXPECT_EQ(server->FasterRegion(Context::background()), c.want);
  }
}

TEST_F(RegionSelection, RelayListFetch) {
  std::string exact = derp::toWireJson(listOf({kA}));
  // Brings the body to exactly the limit. JSON allows trailing whitespace, so this must still
  // decode, which shows that the limit itself is allowed.
  exact.append(kRelayListLimit - exact.size(), ' ');  // whitespace after the document
  std::string over = derp::toWireJson(listOf({kA}));
  over.insert(over.size() - 1, R"(,"pad":")" + std::string(kRelayListLimit, 'x') + "\"");
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string error;  // empty: the list with region A
  };
  for (const auto& c : std::vector<Case>{
           {"exactly 1 MiB", 200, exact, ""},
           {"cut off at 1 MiB", 200, over, "decode relay list: "},
           {"not JSON", 200, "<html>", "decode relay list: "},
           {"404", 404, "", "relay list returned 404 Not Found"},
           {"503", 503, "", "relay list returned 503 Service Unavailable"},
       }) {
    SCOPED_TRACE(c.name);
    serveRaw(c.status, c.body);
    auto list = fetchRelayList(Context::background(), listURL());
    if (c.error.empty()) {
      ASSERT_TRUE(list) << list.error().text();
      EXPECT_EQ(list->Regions, listOf({kA}).Regions);
    } else {
      ASSERT_FALSE(list);
      EXPECT_TRUE(list.error().text().starts_with(c.error)) << list.error().text();
      // Logged at every tunnel start: the list's own text is quoted only in part.
      EXPECT_LT(list.error().text().size(), 1024u) << list.error().text().substr(0, 2048);
    }
  }
}

TEST(FindRegion, ByRelayHostNameOnly) {
  // Its only host name is empty, as is the one in the list it is compared with; treating two empty
  // names as equal would wrongly match the regions.
  derp::Region noName = region(1, "aaa", {""});
  struct Case {
    std::string name;
    derp::RelayList list;
    derp::Region wanted;
    std::optional<int> found;  // the listed RegionID
  };
  for (const auto& c : std::vector<Case>{
           {"same number, other hosts", listOf({region(1, "aaa", {"x.test"})}), kA, std::nullopt},
           {"other number, a shared host", listOf({kB, region(5, "e", {"z.test", "a2.test"})}), kA, 5},
           {"nodes without host names identify nothing", listOf({region(4, "d", {""})}), noName, std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    auto found = findRegion(c.list, c.wanted);
    // Compares the listed number, not the wanted one: region 1 is found as 5 through the shared
    // host a2.test.
    EXPECT_EQ(found ? std::optional(found->RegionID) : std::nullopt, c.found);
  }
}

// The default probe against a local HTTPS server standing in for a relay node.
class MeasureRelay : public RegionSelection {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "this build serves no TLS, and the probe speaks only HTTPS; the Linux run measures it";
#else
    RegionSelection::SetUp();
    // The skip in the base SetUp returns only from that function; without this check the relay
    // would be set up with an empty certificate.
    if (IsSkipped()) return;
    // The list server's certificate, which the test trusts, serves for this address too.
    relay_ = std::make_unique<TestHttpServer>(
        [this](const TestRequest& request) {
          // The request's number picks its delay: the first waits delays_[0], and requests past
          // the end of the list are answered at once. The wait comes before the reply, so the
          // client measures it as latency.
          int n = requests_++;
          if (n < static_cast<int>(delays_.size())) std::this_thread::sleep_for(delays_[n]);
          return TestReply{.status = request.target == "/derp/probe" ? status_ : 404};
        },
        pem_.certificate, pem_.privateKey);
    // The address serves as the host name because the certificate was issued for it.
    node_.HostName = "127.0.0.1";
    node_.DERPPort = relay_->port();
#endif
  }

  std::unique_ptr<TestHttpServer> relay_;
  derp::Node node_;
  std::vector<std::chrono::milliseconds> delays_;
  int status_ = 200;
  std::atomic<int> requests_{0};
};

TEST_F(MeasureRelay, TheFirstRequestIsDiscardedAndTheFasterOfTheOthersCounts) {
  // The 400 ms request is dropped, and of 300 and 60 the smaller counts. The sleep is a lower
  // bound and the round trip adds to it, so the result is checked as a range from 60 up to, but
  // not including, 300 ms.
  delays_ = {400ms, 300ms, 60ms};
  auto latency = measureRelay(Context::background(), node_);
  ASSERT_TRUE(latency);
  EXPECT_GE(*latency, 60ms);
  EXPECT_LT(*latency, 300ms);
  EXPECT_EQ(requests_, 3);
  EXPECT_EQ(relay_->connectionsAccepted(), 1) << "three requests on one fresh connection";
}

TEST_F(MeasureRelay, ANodeAnswering404HasNotAnswered) {
  // The relay replies promptly but with an error status, so this shows that a reply alone does not
  // count as an answer.
  status_ = 404;
  EXPECT_EQ(measureRelay(Context::background(), node_), std::nullopt);
  EXPECT_EQ(requests_, 1) << "the first failure ends the measurement";
  derp::Region only;
  only.Nodes = {node_};
  // A region whose only node gives no measurement has no latency either, rather than a zero that
  // would make it look the fastest.
  EXPECT_EQ(regionLatency(Context::background(), only, measureRelay), std::nullopt);
}

}  // namespace
}  // namespace velon::tunnel
