// The real programs together, as a person would run them: velon-test-relay, `velon-companion
// run` homed on it with Remote Bridge on, `velon-companion pair` printing the pairing URI,
// velon-phone pairing from it over the LAN and then sending commands through the relay; a test
// host behind a veth link receives the wake packet and answers the probe.
//
// The bridge listens on its fixed ports, so this program moves into a network namespace of its
// own (inside the one of scripts/test.sh) before it starts anything: other tests may hold them.

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/random.h"
#include "base/sha256.h"
#include "platform/socket.h"
#include "platform/test_hosts.h"
#include "support/child_process.h"
#ifdef VELON_RELAY_PROGRAM
#include "e2e/production_relay.h"
#endif

namespace velon {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildOptions;
using testsupport::ChildOutput;
using testsupport::ChildProcess;

constexpr const char* kHostNamespace = "vlz-a";
constexpr const char* kHostAddress = "10.213.51.2";
constexpr const char* kSilentAddress = "10.213.51.99";
const platform::Ipv4 kBridgeLanAddress{10, 213, 51, 1};
// This computer's too, outside every local range but on a subnet of one of its interfaces (a
// LAN numbered from public space): a sender the bridge serves.
const platform::Ipv4 kConnectedOutsideRanges{198, 18, 51, 1};
// The test host's, routed to this computer through the host's link: outside every local range
// and every subnet of this computer, a sender the bridge must not serve.
constexpr const char* kRoutedAddress = "198.18.52.2";
const platform::Endpoint4 kSink{{10, 213, 51, 2}, 9};
constexpr const char* kBridgeName = "E2E PC";
const std::vector<std::string> kBridgeEnvironment = {"VELON_COMPANION_FEATURES=remote-bridge,network-scan"};

struct Ran {
  int status = -1;
  std::vector<std::string> lines;  // standard output and error together, without empty lines
  std::string text() const {
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    return all;
  }
};

std::vector<std::string> withErrors(const std::vector<std::string>& argv) {
  std::vector<std::string> wrapped = {"sh", "-c", "exec \"$@\" 2>&1", "sh"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

// Reads a captured child's lines until it ends.
Ran collect(ChildProcess& child, std::chrono::seconds limit) {
  Ran ran;
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::string line = child.readLine(200ms);
    if (!line.empty()) {
      ran.lines.push_back(line);
      continue;
    }
    if (auto status = child.finished()) {
      for (std::string rest; !(rest = child.readLine(100ms)).empty();) ran.lines.push_back(rest);
      ran.status = *status;
      return ran;
    }
  }
  ADD_FAILURE() << "still running after " << limit.count() << " s";
  return ran;
}

Ran runCaptured(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                std::chrono::seconds limit = 60s) {
  auto child = ChildProcess::spawn(withErrors(argv), {.output = ChildOutput::Capture, .extraEnvironment = env});
  if (!child) {
    ADD_FAILURE() << "could not start " << argv.front();
    return {};
  }
  return collect(*child, limit);
}

bool run(const std::vector<std::string>& argv) {
  return testsupport::runProgram(argv, ChildOutput::Inherit) == 0;
}

bool waitForFile(const std::filesystem::path& file, const std::string& needle, std::chrono::seconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(50ms)) {
    for (const auto& line : testhosts::readLines(file)) {
      if (line.find(needle) != std::string::npos) return true;
    }
  }
  return false;
}

std::string randomHex(std::size_t bytes) { return toHex(*randomBytes(bytes)); }

class EndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { startWorld({}); }

  // bridgeRunner: words put before the bridge's command line (to run it as another user with
  // fewer threads, say). meshSize: that many velon-relays meshed as one region instead of one
  // relay (with velon-relay only).
  static void startWorld(const std::vector<std::string>& bridgeRunner, std::size_t meshSize = 0) {
    if (!testhosts::insideTestNamespace()) return;
    setupFault_.clear();
    if (dir_.empty()) dir_ = std::filesystem::temp_directory_path() / ("velon-e2e-" + randomHex(6));
    std::filesystem::create_directories(dir_);
    ::setenv("VELON_TEST_HOSTS", dir_.c_str(), 1);  // where sinkLines finds the host's log

    // Every child is started from this thread, so it inherits this namespace.
    if (::unshare(CLONE_NEWNET) != 0) return fault("unshare a network namespace");
    if (!run({"ip", "link", "set", "lo", "up"})) return fault("set up loopback");
    if (!run({"sysctl", "-qw", "net.ipv4.ping_group_range=0 2147483647"})) return fault("allow echo sockets");

    // The test host: its own namespace behind a veth pair, with a UDP sink on the wake port.
    // Left over from a run that was killed.
    testsupport::runProgram({"ip", "netns", "del", kHostNamespace}, ChildOutput::Discard);
    for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
             {"ip", "netns", "add", kHostNamespace},
             {"ip", "-n", kHostNamespace, "link", "set", "lo", "up"},
             {"ip", "link", "add", "vlz0", "address", "02:00:5e:51:00:01", "type", "veth", "peer", "name", "vlz0p",
              "netns", kHostNamespace},
             {"ip", "addr", "add", "10.213.51.1/24", "brd", "+", "dev", "vlz0"},
             {"ip", "link", "set", "vlz0", "up"},
             {"ip", "-n", kHostNamespace, "addr", "add", "10.213.51.2/24", "brd", "+", "dev", "vlz0p"},
             {"ip", "-n", kHostNamespace, "link", "set", "vlz0p", "up"},
             {"ip", "route", "add", "255.255.255.255/32", "dev", "vlz0"},
             {"ip", "addr", "add", "198.18.51.1/24", "dev", "vlz0"},
             {"ip", "-n", kHostNamespace, "addr", "add", std::string(kRoutedAddress) + "/32", "dev", "vlz0p"},
             {"ip", "route", "add", "198.18.52.0/24", "via", "10.213.51.2", "dev", "vlz0"},
         }) {
      if (!run(step)) return fault("make the test host: " + step[3]);
    }
    const auto sinkLog = dir_ / (std::string("sink-") + kHostNamespace + ".log");
    std::ofstream(sinkLog).close();
    sink_ = ChildProcess::spawn({"ip", "netns", "exec", kHostNamespace, "perl", VELON_UDP_SINK_SCRIPT,
                                 sinkLog.string(), "10.213.51.2:9", "10.213.51.255:9", "255.255.255.255:9"});
    if (!sink_ || !waitForFile(sinkLog, "READY", 10s)) return fault("start the test host's sink");

    const auto region = dir_ / "region.json";
#ifdef VELON_RELAY_PROGRAM
    if (meshSize > 0) {
      mesh_ = {dir_, {}};
      for (std::size_t i = 0; i < meshSize; ++i) mesh_.ports.push_back(static_cast<std::uint16_t>(18440 + 10 * meshSize + i));
      if (!e2erelay::startMeshWorld(mesh_, region, meshRelays_)) return fault("start meshed velon-relays");
    } else {
      relay_ = e2erelay::startWorld(dir_, region);
      if (!relay_) return fault("start velon-relay");
    }
#else
    relay_ = ChildProcess::spawn({VELON_TEST_RELAY_PROGRAM, "--region-file", region.string(), "--port-file",
                                  (dir_ / "relay.port").string()},
                                 {.output = ChildOutput::Discard});
    if (!relay_ || !waitForFile(dir_ / "relay.port", "", 10s) || testhosts::readLines(dir_ / "relay.port").empty()) {
      return fault("start the test relay");
    }
#endif

    std::vector<std::string> bridgeArgs = bridgeRunner;
    for (const std::string& word : {std::string(VELON_COMPANION_PROGRAM), std::string("--config-dir"), bridgeDir(),
                                    std::string("--name"), std::string(kBridgeName), std::string("--relay-region"),
                                    region.string(), std::string("run")}) {
      bridgeArgs.push_back(word);
    }
    bridge_ = ChildProcess::spawn(bridgeArgs, {.output = ChildOutput::Inherit, .extraEnvironment = kBridgeEnvironment});
    if (!bridge_) return fault("start velon-companion run");
    // Up once its control API answers ("Running: no" also ends with status 0: the state is
    // written before the control port listens).
    for (auto until = std::chrono::steady_clock::now() + 30s;; std::this_thread::sleep_for(100ms)) {
      if (bridge_->finished()) return fault("velon-companion run ended early");
      Ran status = companion({"status"});
      if (status.status == 0 && listed(status, "Running: yes")) break;
      if (std::chrono::steady_clock::now() > until) {
        return fault("velon-companion run did not come up in 30 s; status says:\n" + status.text());
      }
    }
  }

  static void TearDownTestSuite() {
    bridge_.reset();  // stopped and reaped
    relay_.reset();
#ifdef VELON_RELAY_PROGRAM
    meshRelays_.clear();
#endif
    sink_.reset();
    if (!dir_.empty()) {
      run({"ip", "netns", "del", kHostNamespace});
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
      dir_.clear();
    }
  }

  void SetUp() override {
    if (!testhosts::insideTestNamespace()) {
      GTEST_SKIP() << "needs the private test network namespace (run through scripts/test.sh)";
    }
    ASSERT_TRUE(setupFault_.empty()) << setupFault_;
  }

  static void fault(const std::string& what) { setupFault_ = what; }
  static std::string bridgeDir() { return (dir_ / "bridge").string(); }

  static Ran companion(std::vector<std::string> args) {
    args.insert(args.begin(), {VELON_COMPANION_PROGRAM, "--config-dir", bridgeDir()});
    return runCaptured(args, kBridgeEnvironment);
  }

  // velon-phone with the phone folder of `phone`.
  static Ran phone(const std::string& phone, std::vector<std::string> args) {
    args.insert(args.begin(), {VELON_PHONE_PROGRAM, "--dir", (dir_ / phone).string()});
    return runCaptured(args);
  }

  // `velon-companion pair` prints the URI; the phone pairs with it; pair sees the new phone.
  static void pairPhone(const std::string& phoneDir, const std::string& name) {
    auto pair = ChildProcess::spawn(withErrors({VELON_COMPANION_PROGRAM, "--config-dir", bridgeDir(), "pair"}),
                                    {.output = ChildOutput::Capture, .extraEnvironment = kBridgeEnvironment});
    ASSERT_TRUE(pair);
    std::string uri;
    std::vector<std::string> seen;
    for (auto until = std::chrono::steady_clock::now() + 40s; uri.empty() && std::chrono::steady_clock::now() < until;) {
      std::string line = pair->readLine(200ms);
      if (line.starts_with("velon://bridge/pair?")) uri = line;
      if (!line.empty()) seen.push_back(line);
      if (line.empty() && pair->finished()) break;
    }
    ASSERT_FALSE(uri.empty()) << "no pairing URI from velon-companion pair; it printed:\n"
                              << Ran{0, seen}.text();

    Ran paired = phone(phoneDir, {"pair", uri, "--name", name});
    ASSERT_EQ(paired.status, 0) << paired.text();
    ASSERT_GE(paired.lines.size(), 2u) << paired.text();
    // Over the LAN: the test link's address is this computer's one local address.
    EXPECT_TRUE(paired.lines[1].starts_with("Paired with \"" + std::string(kBridgeName) + "\" through 10.213.51.1:20389"))
        << paired.text();

    Ran waited = collect(*pair, 30s);
    EXPECT_EQ(waited.status, 0) << waited.text();
    ASSERT_FALSE(waited.lines.empty());
    EXPECT_EQ(waited.lines.back(), "Paired with " + name + ".");
  }

  static bool listed(const Ran& phones, const std::string& name) {
    for (const auto& line : phones.lines) {
      if (line.find(name) != std::string::npos) return true;
    }
    return false;
  }

  static inline std::filesystem::path dir_;
  static inline std::string setupFault_;
  static inline std::unique_ptr<ChildProcess> sink_, relay_, bridge_;
#ifdef VELON_RELAY_PROGRAM
  static inline e2erelay::Mesh mesh_;
  static inline std::vector<std::unique_ptr<ChildProcess>> meshRelays_;
#endif
};

TEST_F(EndToEnd, APhonePairsActsOnTheLanThroughTheRelayAndIsCutOffByRevoke) {
  ASSERT_NO_FATAL_FAILURE(pairPhone("phone-a", "Phone A"));

  Ran info = phone("phone-a", {"info"});
  ASSERT_EQ(info.status, 0) << info.text();
  ASSERT_EQ(info.lines.size(), 2u) << info.text();
  EXPECT_TRUE(info.lines[0].find("\"ok\":true") != std::string::npos) << info.lines[0];
  EXPECT_TRUE(info.lines[1].starts_with("Bridge \"E2E PC\": version ")) << info.lines[1];

  // A hardware address of this run only: the sink keeps what earlier runs sent.
  const std::string macHex = "02005e51" + randomHex(2);
  std::string mac;
  for (std::size_t i = 0; i < macHex.size(); i += 2) mac += (i ? ":" : "") + macHex.substr(i, 2);
  Ran wake = phone("phone-a", {"wake", "--mac", mac, "--address", kHostAddress});
  ASSERT_EQ(wake.status, 0) << wake.text();
  EXPECT_EQ(wake.lines.back(), "The bridge sent the wake packet for " + mac + ".");
  std::string magic = "ffffffffffff";
  for (int i = 0; i < 16; ++i) magic += macHex;
  bool unicast = false;
  for (const auto& packet : testhosts::sinkLines(kHostNamespace, kSink, magic)) {
    unicast = unicast || packet.bound == std::string(kHostAddress) + ":9";
  }
  EXPECT_TRUE(unicast) << "the magic packet did not reach the test host";

  struct Probe {
    const char* address;
    int status;
    std::string summaryStart;
  };
  for (const Probe& p : {Probe{kHostAddress, 0, std::string(kHostAddress) + " is awake"},
                         Probe{kSilentAddress, 0, std::string(kSilentAddress) + " is not answering."}}) {
    SCOPED_TRACE(p.address);
    Ran status = phone("phone-a", {"status", "--address", p.address});
    EXPECT_EQ(status.status, p.status) << status.text();
    ASSERT_FALSE(status.lines.empty());
    EXPECT_TRUE(status.lines.back().starts_with(p.summaryStart)) << status.text();
  }

  Ran phones = companion({"phones"});
  EXPECT_EQ(phones.status, 0) << phones.text();
  EXPECT_TRUE(listed(phones, "Phone A")) << phones.text();

  Ran revoked = companion({"revoke", "Phone A"});
  EXPECT_EQ(revoked.status, 0) << revoked.text();
  EXPECT_EQ(revoked.text(), "Revoked Phone A. It can no longer reach this bridge.\n");

  // The bridge lets only paired phones into its tunnel: a revoked one hears nothing back.
  Ran refused = phone("phone-a", {"--timeout", "3", "info"});
  EXPECT_EQ(refused.status, 1) << refused.text();
  ASSERT_FALSE(refused.lines.empty());
  EXPECT_TRUE(refused.lines.back().starts_with("Error: the bridge did not answer through its relay in time"))
      << refused.text();
  EXPECT_FALSE(listed(companion({"phones"}), "Phone A"));
}

TEST_F(EndToEnd, APhoneThatUnpairsItselfIsShutOut) {
  ASSERT_NO_FATAL_FAILURE(pairPhone("phone-b", "Phone B"));
  EXPECT_TRUE(listed(companion({"phones"}), "Phone B"));

  Ran unpaired = phone("phone-b", {"unpair"});
  ASSERT_EQ(unpaired.status, 0) << unpaired.text();
  EXPECT_EQ(unpaired.lines.back(), "The bridge unpaired this phone.");
  EXPECT_FALSE(listed(companion({"phones"}), "Phone B"));

  Ran refused = phone("phone-b", {"--timeout", "3", "info"});
  EXPECT_EQ(refused.status, 1) << refused.text();
}

TEST_F(EndToEnd, TheBridgeRefusesACommandItCannotCarryOut) {
  ASSERT_NO_FATAL_FAILURE(pairPhone("phone-c", "Phone C"));
  // The bridge's own answer, passed on: the phone exits with its "refused" status.
  Ran refused = phone("phone-c", {"companion", "--address", kHostAddress, "--command", "hibernate"});
  EXPECT_EQ(refused.status, 3) << refused.text();
  ASSERT_FALSE(refused.lines.empty());
  EXPECT_TRUE(refused.lines.back().starts_with("The bridge refused the command: unsupported companion command"))
      << refused.text();
}

std::string requestFor(std::uint16_t port) {
  return port == 20389 ? "POST /pair HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}" : R"({"Request":0})";
}

// Neither the pairing endpoint nor the companion listener serves a sender outside the local
// network: the connection is closed without a word. The sender is the test host, from an
// address routed to this computer: 0 when it was answered, 1 when it was not, 2 when it could
// not connect at all.
TEST_F(EndToEnd, SendersOutsideTheLocalNetworkAreNotServed) {
  for (std::uint16_t port : {20389, 20388}) {
    SCOPED_TRACE(port);
    int status = testsupport::runProgram(
        {"ip", "netns", "exec", kHostNamespace, "perl", "-MIO::Socket::INET", "-e",
         "my $s = IO::Socket::INET->new(PeerAddr => $ARGV[0], LocalAddr => $ARGV[1], Timeout => 10) or exit 2;"
         "print $s $ARGV[2]; $s->timeout(10); my $got = ''; $s->recv($got, 256); exit(length($got) ? 0 : 1);",
         platform::formatIpv4(kBridgeLanAddress) + ":" + std::to_string(port), kRoutedAddress, requestFor(port)});
    EXPECT_EQ(status, 1) << (status == 0 ? "answered" : "could not connect");
  }
}

// A LAN numbered from public or shared address space is this computer's own network all the
// same when one of its interfaces is on it.
TEST_F(EndToEnd, SendersOnASubnetOfThisComputerOutsideTheLocalRangesAreServed) {
  for (std::uint16_t port : {20389, 20388}) {
    SCOPED_TRACE(port);
    auto s = platform::openSocket4(platform::SocketKind::Stream);
    ASSERT_TRUE(s);
    ASSERT_TRUE(platform::bindSocket(*s, {kConnectedOutsideRanges, 0}));
    ASSERT_TRUE(platform::connectSocket(*s, {kBridgeLanAddress, port}));
    std::string request = requestFor(port);
    (void)platform::sendAll(*s, {reinterpret_cast<const std::uint8_t*>(request.data()), request.size()});
    (void)platform::setReceiveTimeout(*s, 10s);
    std::uint8_t buffer[256];
    auto n = platform::receive(*s, buffer);
    EXPECT_TRUE(n && *n > 0) << "not answered";
  }
}

// The phone commands read the state file when the bridge is not running.
class BridgeStopped : public EndToEnd {};

// The bridge as the issue found it crashing: run as a user of its own whose thread limit
// (RLIMIT_NPROC) is low, while one host holds a hundred idle scan connections.
class BridgeAtItsThreadLimit : public EndToEnd {
 protected:
  static constexpr const char* kUser = "47913";
  static constexpr int kThreadLimit = 40;

  static void SetUpTestSuite() {
    if (!testhosts::insideTestNamespace()) return;
    setupFault_.clear();
    skipReason_.clear();
    // Root outside a user namespace can change its user; a mapped root (unshare
    // --map-root-user) cannot, and root itself is not held to the thread limit.
    if (::getuid() != 0 || testsupport::runProgram({"setpriv", "--reuid=" + std::string(kUser), "--regid=" + std::string(kUser),
                                                     "--clear-groups", "true"},
                                                    ChildOutput::Discard) != 0) {
      skipReason_ = "needs root that can run a program as another user (setpriv)";
      return;
    }
    dir_ = std::filesystem::temp_directory_path() / ("velon-e2e-" + randomHex(6));
    std::filesystem::create_directories(bridgeDir());
    std::filesystem::permissions(dir_, std::filesystem::perms(0755));
    if (testsupport::runProgram({"chown", std::string(kUser) + ":" + kUser, bridgeDir()}) != 0) {
      return fault("give the state folder to the bridge's user");
    }
    startWorld({"setpriv", "--reuid=" + std::string(kUser), "--regid=" + std::string(kUser), "--clear-groups", "--",
                "prlimit", "--nproc=" + std::to_string(kThreadLimit), "--"});
  }

  void SetUp() override {
    if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
    EndToEnd::SetUp();
  }

  static inline std::string skipReason_;
};

TEST_F(BridgeAtItsThreadLimit, AHostHoldingIdleScansNeitherCrashesTheBridgeNorShutsOthersOut) {
  ASSERT_NO_FATAL_FAILURE(pairPhone("phone-e", "Phone E"));
  std::vector<platform::Socket> idle;
  for (int i = 0; i < 100; ++i) {
    auto s = platform::openSocket4(platform::SocketKind::Stream);
    ASSERT_TRUE(s);
    ASSERT_TRUE(platform::connectSocket(*s, {platform::kLoopbackIpv4, 20388})) << i;
    idle.push_back(std::move(*s));
  }

  Ran info = phone("phone-e", {"info"});
  EXPECT_EQ(info.status, 0) << info.text();
  // Another host's scan is answered meanwhile.
  auto scan = platform::openSocket4(platform::SocketKind::Stream);
  ASSERT_TRUE(scan);
  ASSERT_TRUE(platform::bindSocket(*scan, {kBridgeLanAddress, 0}));
  ASSERT_TRUE(platform::connectSocket(*scan, {kBridgeLanAddress, 20388}));
  std::string request = R"({"Request":0})";
  ASSERT_TRUE(platform::sendAll(*scan, {reinterpret_cast<const std::uint8_t*>(request.data()), request.size()}));
  (void)platform::setReceiveTimeout(*scan, 10s);
  std::uint8_t buffer[1024];
  auto n = platform::receive(*scan, buffer);
  ASSERT_TRUE(n);
  EXPECT_NE(std::string(reinterpret_cast<char*>(buffer), *n).find("\"IpAddress\""), std::string::npos);

  EXPECT_FALSE(bridge_->finished()) << "the bridge ended";
  idle.clear();
  Ran again = phone("phone-e", {"info"});
  EXPECT_EQ(again.status, 0) << again.text();
}

TEST_F(BridgeStopped, PhonesAndRevokeWorkFromTheStateFileAndThePhoneHearsNothing) {
  ASSERT_NO_FATAL_FAILURE(pairPhone("phone-d", "Phone D"));
  ASSERT_EQ(phone("phone-d", {"info"}).status, 0);
  bridge_.reset();  // stopped as Ctrl+C would, and reaped

  Ran status = companion({"status"});
  EXPECT_EQ(status.status, 0) << status.text();
  EXPECT_TRUE(listed(status, "Running: no")) << status.text();
  EXPECT_TRUE(listed(companion({"phones"}), "Phone D"));

  Ran unreachable = phone("phone-d", {"--timeout", "3", "info"});
  EXPECT_EQ(unreachable.status, 1) << unreachable.text();
  ASSERT_FALSE(unreachable.lines.empty());
  EXPECT_TRUE(unreachable.lines.back().starts_with("Error: the bridge did not answer through its relay in time"))
      << unreachable.text();

  Ran revoked = companion({"revoke", "Phone D"});
  EXPECT_EQ(revoked.status, 0) << revoked.text();
  EXPECT_EQ(revoked.text(), "Revoked Phone D. It can no longer reach this bridge.\n");
  Ran phones = companion({"phones"});
  EXPECT_EQ(phones.status, 0) << phones.text();
  EXPECT_EQ(phones.text(), "No phones paired. Run velon-companion pair.\n");
}

#ifdef VELON_RELAY_PROGRAM
// A region of several velon-relays meshed. The bridge homes on the first node, the phone on
// the last (a region file listing the nodes the other way round), so that every command
// crosses the mesh. One relay stops; the bridge and the phone carry on through the others; it
// starts again, the mesh heals, and commands still flow, the phone on the first node again
// (its default order) while the bridge stays where it moved for now.
class MeshedRegion : public EndToEnd {
 protected:
  static std::filesystem::path bridgeLog() { return dir_ / "bridge.log"; }
  static void startMeshedWorld(std::size_t relays) {
    if (!testhosts::insideTestNamespace()) return;
    dir_ = std::filesystem::temp_directory_path() / ("velon-e2e-" + randomHex(6));
    std::filesystem::create_directories(dir_);
    startWorld({"sh", "-c", "log=$1; shift; exec \"$@\" >>\"$log\" 2>&1", "sh", bridgeLog().string()}, relays);
  }

  // Every relay logged in to every other, or the wait gives up. rejoined: that relay was
  // started again; the links from it and to it must have logged in once more.
  static bool meshed(std::optional<std::size_t> rejoined = std::nullopt, std::chrono::seconds limit = 30s) {
    for (auto until = std::chrono::steady_clock::now() + limit;; std::this_thread::sleep_for(50ms)) {
      bool all = true;
      for (std::size_t i = 0; i < mesh_.ports.size(); ++i) {
        for (std::size_t j = 0; j < mesh_.ports.size(); ++j) {
          std::size_t times = rejoined && (i == *rejoined || j == *rejoined) ? 2 : 1;
          all = all && (i == j || mesh_.links(i, j) >= times);
        }
      }
      if (all) return true;
      if (std::chrono::steady_clock::now() > until) return false;
    }
  }

  static std::vector<std::string> nodeNames(const std::filesystem::path& regionFile) {
    std::vector<std::string> names;
    auto text = readFile(regionFile);
    if (!text) return names;
    auto json = parseJson(*text);
    if (!json || !json->contains("Nodes")) return names;
    for (const auto& node : (*json)["Nodes"]) names.push_back(node.value("Name", ""));
    return names;
  }

  // The region file with its nodes the other way round: the phone tries the last first.
  static std::filesystem::path reversedRegion() {
    auto path = dir_ / "region-reversed.json";
    auto text = readFile(dir_ / "region.json");
    if (!text) return path;
    auto json = parseJson(*text);
    if (!json) return path;
    auto& nodes = (*json)["Nodes"];
    std::reverse(nodes.begin(), nodes.end());
    (void)writeFile(path, json->dump(2) + "\n", 0644);
    return path;
  }

  // A phone command until it succeeds (a handshake's first packets may meet a relay that has
  // not heard of its peer yet), at most `attempts` times.
  static Ran phoneUntilOk(const std::string& phoneDir, std::vector<std::string> args, int attempts = 5) {
    args.insert(args.begin(), {"--timeout", "10", "--debug"});
    Ran ran;
    for (int i = 0; i < attempts && ran.status != 0; ++i) ran = phone(phoneDir, args);
    return ran;
  }

  // The lines of the bridge's log that say it logged in at the node named.
  static std::vector<std::string> loginsAt(const std::string& node) {
    std::vector<std::string> found;
    for (const auto& line : testhosts::readLines(bridgeLog())) {
      if (line.find("msg=\"connected to the relay\"") != std::string::npos && line.find("node=" + node + " ") != std::string::npos) {
        found.push_back(line);
      }
    }
    return found;
  }
  static bool waitForLoginAt(const std::string& node, std::chrono::seconds limit = 30s) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(50ms)) {
      if (!loginsAt(node).empty()) return true;
    }
    return false;
  }

  void carriesOnWhenARelayStops(int stopSignal) {
    const std::size_t n = mesh_.ports.size();
    ASSERT_TRUE(meshed()) << "the relays did not all link to each other";
    const std::vector<std::string> names = nodeNames(dir_ / "region.json");
    ASSERT_EQ(names.size(), n) << "the region file does not list every relay";
    ASSERT_NO_FATAL_FAILURE(pairPhone("phone-m", "Phone M"));

    // The bridge's log names the node it uses, and its host.
    ASSERT_TRUE(waitForLoginAt(names[0])) << "the bridge's log names no login at " << names[0];
    EXPECT_NE(loginsAt(names[0]).front().find("host=127.0.0.1:" + std::to_string(mesh_.ports[0])), std::string::npos)
        << loginsAt(names[0]).front();

    const auto reversed = reversedRegion();
    Ran far = phoneUntilOk("phone-m", {"--region-file", reversed.string(), "info"});
    ASSERT_EQ(far.status, 0) << far.text();
    EXPECT_TRUE(listed(far, "node=" + names[n - 1])) << "the phone was not on the last relay:\n" << far.text();

    // The first relay stops: the bridge moves to the second, the phone reaches it from the last
    // node, and from its own default order (the first node, gone, then the second).
    meshRelays_[0]->signal(stopSignal);
    (void)meshRelays_[0]->wait();
    meshRelays_[0].reset();
    ASSERT_TRUE(waitForLoginAt(names[1])) << "the bridge did not move to " << names[1];
    Ran throughMesh = phoneUntilOk("phone-m", {"--region-file", reversed.string(), "info"});
    EXPECT_EQ(throughMesh.status, 0) << throughMesh.text();
    Ran movedOn = phoneUntilOk("phone-m", {"info"});
    EXPECT_EQ(movedOn.status, 0) << movedOn.text();
    EXPECT_TRUE(listed(movedOn, "node=" + names[1])) << "the phone did not move on to the second relay:\n"
                                                      << movedOn.text();

    // Back on its port: it links to the others and they to it again.
    meshRelays_[0] = mesh_.start(0);
    ASSERT_TRUE(meshRelays_[0]) << "relay 0 did not start again";
    ASSERT_TRUE(meshed(0)) << "the mesh did not heal";
    Ran homeAgain = phoneUntilOk("phone-m", {"info"});
    EXPECT_EQ(homeAgain.status, 0) << homeAgain.text();
    EXPECT_TRUE(listed(homeAgain, "node=" + names[0])) << homeAgain.text();
    Ran farAgain = phoneUntilOk("phone-m", {"--region-file", reversed.string(), "info"});
    EXPECT_EQ(farAgain.status, 0) << farAgain.text();
    EXPECT_FALSE(bridge_->finished()) << "the bridge ended";
  }
};

class TwoMeshedRelays : public MeshedRegion {
 protected:
  static void SetUpTestSuite() { startMeshedWorld(2); }
};

class ThreeMeshedRelays : public MeshedRegion {
 protected:
  static void SetUpTestSuite() { startMeshedWorld(3); }
};

// Stopped gracefully, as for an upgrade: the relay tells its clients when to come back.
TEST_F(TwoMeshedRelays, TheBridgeAndThePhoneCarryOnThroughTheOtherRelayAndTheMeshHeals) {
  carriesOnWhenARelayStops(SIGTERM);
}

// Killed, as when its server goes away.
TEST_F(ThreeMeshedRelays, TheBridgeAndThePhoneCarryOnThroughTheOthersAndTheMeshHeals) {
  carriesOnWhenARelayStops(SIGKILL);
}

// velon-relay renews its certificate under the bridge's connection, then stops gracefully and
// starts again on its port: the bridge comes back to it and the phone reaches it all along.
TEST_F(EndToEnd, TheBridgeStaysReachableThroughACertificateReloadAndARelayRestart) {
  ASSERT_NO_FATAL_FAILURE(pairPhone("phone-r", "Phone R"));
  ASSERT_EQ(phone("phone-r", {"info"}).status, 0);

  // A renewed certificate, trusted beside the old one until the relay serves it.
  auto first = readFile(e2erelay::certFile(dir_));
  ASSERT_TRUE(first);
  ASSERT_TRUE(e2erelay::renewCertificate(dir_, *first));
  relay_->signal(SIGHUP);
  ASSERT_TRUE(waitForFile(e2erelay::logFile(dir_), "certificate reloaded", 30s));
  // Only the new one is trusted now: the phone's new connection needs the reloaded certificate,
  // and the bridge's connection from before the reload must still be there.
  auto renewed = readFile(e2erelay::certFile(dir_));
  ASSERT_TRUE(renewed);
  ASSERT_TRUE(writeFile(e2erelay::trustFile(dir_), *renewed, 0644));
  Ran info = phone("phone-r", {"info"});
  EXPECT_EQ(info.status, 0) << info.text();

  std::string port = e2erelay::relayPort(dir_);
  relay_->signal(SIGTERM);
  EXPECT_EQ(relay_->wait(), 0);
  relay_ = e2erelay::startRelay(dir_, port);
  ASSERT_TRUE(relay_) << "velon-relay did not start again on port " << port;
  Ran again;
  for (int attempt = 0; attempt < 10 && again.status != 0; ++attempt) again = phone("phone-r", {"--timeout", "5", "info"});
  EXPECT_EQ(again.status, 0) << again.text();
}
#endif

}  // namespace
}  // namespace velon
