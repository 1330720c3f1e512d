// Serve against real sockets in the test namespace (tests/platform/test_hosts.sh, suite
// "companion"): this side has 10.213.11.1 on one link (MAC 02:00:5e:11:00:01), 10.213.12.1 on a
// second (MAC 02:00:5e:12:00:01) and 198.18.213.1, outside every local range, alone on a third
// (alone, because Wine sends from a socket bound to an address with that link's first address).
#include "companion/listener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "base/log_budget.h"
#include "companion/lan_protocol.h"
#include "platform/socket.h"
#include "platform/test_hosts.h"
#include "support/thread_limit.h"

namespace velon::companion {
namespace {

using namespace std::chrono_literals;
using platform::Endpoint4;
using platform::Ipv4;

// Below every system's ephemeral range, so no other socket of a parallel test holds it.
constexpr std::uint16_t kTestPort = 31388;
const Ipv4 kPrivateHere{10, 213, 11, 1};
const Ipv4 kPublicHere{198, 18, 213, 1};

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Collects log lines and power commands run, and lets a test wait for either.
struct Observed {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
  std::vector<Command> ran;

  Logger logger() {
    return Logger(
        [this](std::string_view line) {
          std::lock_guard lock(mutex);
          lines.emplace_back(line);
          changed.notify_all();
        },
        LogLevel::Info);
  }
  std::function<Status(Command)> runner(std::optional<std::string> failWith = std::nullopt) {
    return [this, failWith](Command c) -> Status {
      std::lock_guard lock(mutex);
      ran.push_back(c);
      changed.notify_all();
      if (failWith) return fail(*failWith);
      return {};
    };
  }
  bool waitFor(const std::function<bool()>& done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, done);
  }
  int linesWith(const std::string& text) {
    int n = 0;
    for (const auto& l : lines) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
};

// Serve on its own thread, cancelled and joined when the test ends.
class Running {
 public:
  Running(state::Settings settings, const Logger& logger, ServeOptions options)
      : ctx_(Context::background().withCancel()) {
    options.onListening = [this] {
      std::lock_guard lock(mutex_);
      listening_ = true;
      changed_.notify_all();
    };
    thread_ = std::thread([this, settings, logger, options] {
      result_ = Serve(ctx_, settings, logger, options);
      std::lock_guard lock(mutex_);
      returned_ = true;
      changed_.notify_all();
    });
  }
  ~Running() { stop(); }
  // True once the listeners are open; false if Serve returned or took too long.
  bool listening() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return listening_ || returned_; });
    return listening_;
  }
  Status stop() {
    ctx_.cancel();
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  Context ctx_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool listening_ = false;
  bool returned_ = false;
  std::thread thread_;
  Status result_;
};

struct ScanReply {
  bool connected = false;
  std::string answer;  // empty: closed without an answer
};

ScanReply scan(const Ipv4& from, const std::string& request, std::uint16_t port = kTestPort) {
  ScanReply reply;
  auto s = platform::openSocket4(platform::SocketKind::Stream);
  if (!s || !platform::bindSocket(*s, {from, 0})) return reply;
  if (!platform::connectSocket(*s, {kPrivateHere, port})) return reply;
  reply.connected = true;
  if (!request.empty() && !platform::sendAll(*s, bytes(request))) return reply;
  (void)platform::setReceiveTimeout(*s, 10s);
  std::uint8_t buffer[2048];
  for (;;) {
    auto n = platform::receive(*s, buffer);
    if (!n || *n == 0) break;
    reply.answer.append(reinterpret_cast<char*>(buffer), *n);
  }
  return reply;
}

// A scan connection that has sent nothing and stays open until the test ends.
std::optional<platform::Socket> holdIdle(const Ipv4& from) {
  auto s = platform::openSocket4(platform::SocketKind::Stream);
  if (!s || !platform::bindSocket(*s, {from, 0})) return std::nullopt;
  if (!platform::connectSocket(*s, {kPrivateHere, kTestPort})) return std::nullopt;
  return std::move(*s);
}

// Whether the listener closed the connection (rather than keeping it open for ten seconds).
bool closedByListener(const platform::Socket& s) {
  (void)platform::setReceiveTimeout(s, 10s);
  std::uint8_t buffer[64];
  auto n = platform::receive(s, buffer);
  return !n ? !isTimeout(n.error()) : *n == 0;
}

void sendDatagram(const Ipv4& from, const std::string& payload, std::uint16_t port = kTestPort) {
  auto s = platform::openSocket4(platform::SocketKind::Datagram);
  ASSERT_TRUE(s);
  ASSERT_TRUE(platform::bindSocket(*s, {from, 0}));
  ASSERT_TRUE(platform::sendTo(*s, bytes(payload), {kPrivateHere, port}));
}

state::Settings settingsWith(bool scan, state::PowerSettings power) {
  state::Settings s;
  s.networkScan = scan;
  s.power = power;
  return s;
}

// This side's interfaces as if kPublicHere's link were not one of them: its senders are then
// outside every subnet this computer is connected to, as well as outside the local ranges.
AdapterSource withoutThePublicLink() {
  AdapterSource source;
  source.listInterfaces = []() -> Result<std::vector<platform::NetInterface>> {
    auto interfaces = VELON_TRY(platform::listInterfaces());
    for (platform::NetInterface& nic : interfaces) {
      std::erase_if(nic.addresses, [](const platform::InterfaceAddress& a) {
        auto v4 = platform::toIpv4(a.address);
        return v4 && platform::Ipv4Network{kPublicHere, {255, 255, 255, 0}}.contains(*v4);
      });
    }
    return interfaces;
  };
  return source;
}

const state::PowerSettings kNoPower{false, false, false, false};
const state::PowerSettings kOnlyLock{false, false, false, true};

TEST(Serve, WithEverythingOffNothingListens) {
  VELON_REQUIRE_TEST_HOSTS();
  Observed seen;
  Running serve(settingsWith(false, kNoPower), seen.logger(), ServeOptions{kTestPort});
  ASSERT_TRUE(serve.listening());
  // A refused connection shows no scan listener; binding the port again would also trip over
  // connections of earlier tests still in TIME_WAIT.
  auto stream = platform::openSocket4(platform::SocketKind::Stream);
  ASSERT_TRUE(stream);
  EXPECT_FALSE(platform::connectSocket(*stream, {kPrivateHere, kTestPort}));
  auto datagram = platform::openSocket4(platform::SocketKind::Datagram);
  ASSERT_TRUE(datagram);
  EXPECT_TRUE(platform::bindSocket(*datagram, {platform::kAnyIpv4, kTestPort}));
  EXPECT_TRUE(serve.stop());
}

TEST(Serve, ScanGetsTheAdapterTheSystemWouldUse) {
  VELON_REQUIRE_TEST_HOSTS();
  Observed seen;
  ServeOptions options{kTestPort};
  // The second link's peer stands in for the outside world: its adapter is the one to answer.
  options.adapters.outboundProbe = Endpoint4{{10, 213, 12, 2}, 9};
  options.adapters.hostName = [] { return std::string("velon-test-host"); };
  Running serve(settingsWith(true, kNoPower), seen.logger(), options);
  ASSERT_TRUE(serve.listening());

  auto reply = scan(kPrivateHere, R"({"Request":0})");
  ASSERT_TRUE(reply.connected);
  EXPECT_EQ(reply.answer,
            encodeAdapter({"velon-test-host", "02:00:5E:12:00:01", "10.213.12.1", "255.255.255.0"}));

  // A missing member counts as 0; loopback senders are served too.
  auto loopback = scan(platform::kLoopbackIpv4, "{}");
  EXPECT_EQ(loopback.answer, reply.answer);
}

TEST(Serve, ScanWithoutARouteOutAnswersWithTheFirstAdapter) {
  VELON_REQUIRE_TEST_HOSTS();
  Observed seen;
  ServeOptions options{kTestPort};
  // Only this suite's links, so that links other suites add or remove meanwhile do not count.
  options.adapters.listInterfaces = []() -> Result<std::vector<platform::NetInterface>> {
    auto all = VELON_TRY(platform::listInterfaces());
    std::erase_if(all, [](const platform::NetInterface& ni) {
      auto mac = platform::formatHardwareAddress(ni.hardwareAddress);
      return !ni.loopback && !mac.starts_with("02:00:5e:11:") && !mac.starts_with("02:00:5e:12:");
    });
    return all;
  };
  options.adapters.hostName = [] { return std::string("velon-test-host"); };
  Running serve(settingsWith(true, kNoPower), seen.logger(), options);
  ASSERT_TRUE(serve.listening());
  // Nothing here routes to 192.0.2.1, so the first candidate in the system's order answers.
  auto reply = scan(kPrivateHere, R"({"request":0})");
  EXPECT_EQ(reply.answer,
            encodeAdapter({"velon-test-host", "02:00:5E:11:00:01", "10.213.11.1", "255.255.255.0"}));
}

TEST(Serve, BadScansAreClosedWithoutAnswer) {
  VELON_REQUIRE_TEST_HOSTS();
  Observed seen;
  ServeOptions options{kTestPort};
  options.scanDeadline = 200ms;
  options.adapters = withoutThePublicLink();
  Running serve(settingsWith(true, kNoPower), seen.logger(), options);
  ASSERT_TRUE(serve.listening());

  for (const char* request : {R"({"Request":1})", R"({"Request":0)", R"(["x"])", ""}) {
    SCOPED_TRACE(request);
    auto started = std::chrono::steady_clock::now();
    auto reply = scan(kPrivateHere, request);
    EXPECT_TRUE(reply.connected);
    EXPECT_EQ(reply.answer, "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
  // A sender outside the local ranges and every connected subnet is not answered even with a
  // good request.
  auto outsider = scan(kPublicHere, R"({"Request":0})");
  EXPECT_EQ(outsider.answer, "");
}

// A LAN numbered from public or shared address space is this computer's own network all the
// same when one of its interfaces is on it.
TEST(Serve, SendersOnAConnectedSubnetOutsideTheLocalRangesAreServed) {
  VELON_REQUIRE_TEST_HOSTS();
  Observed seen;
  ServeOptions options{kTestPort};
  options.runPower = seen.runner();
  Running serve(settingsWith(true, kOnlyLock), seen.logger(), options);
  ASSERT_TRUE(serve.listening());
  auto reply = scan(kPublicHere, R"({"Request":0})");
  EXPECT_NE(reply.answer, "") << "a scan from 198.18.213.1, on a link of this computer";
#ifndef _WIN32
  // (Under Wine the datagram never arrives; see PowerCommandsForThisComputerRunWhenSwitchedOn.)
  sendDatagram(kPublicHere, R"({"MacAddress":"02:00:5e:11:00:01","Command":3})");
  EXPECT_TRUE(seen.waitFor([&] { return seen.ran == std::vector<Command>{Command::Lock}; }));
#endif
}

TEST(Serve, ScanThatCannotDescribeTheComputerIsWarnedAboutAndClosed) {
  VELON_REQUIRE_TEST_HOSTS();
  Observed seen;
  ServeOptions options{kTestPort};
  options.adapters.listInterfaces = []() -> Result<std::vector<platform::NetInterface>> {
    return std::vector<platform::NetInterface>{};
  };
  Running serve(settingsWith(true, kNoPower), seen.logger(), options);
  ASSERT_TRUE(serve.listening());
  EXPECT_EQ(scan(kPrivateHere, R"({"Request":0})").answer, "");
  ASSERT_TRUE(seen.waitFor([&] { return seen.linesWith("level=WARN") == 1; }));
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.linesWith("msg=\"couldn't describe this computer's network adapter\" "
                           "error=\"no network adapter has an IPv4 address\""),
            1);
}

TEST(Serve, StopsPromptlyWithAScanConnectionOpen) {
  VELON_REQUIRE_TEST_HOSTS();
  Observed seen;
  ServeOptions options{kTestPort};
  options.scanDeadline = 20s;
  Running serve(settingsWith(true, state::PowerSettings{}), seen.logger(), options);
  ASSERT_TRUE(serve.listening());
  auto idle = platform::openSocket4(platform::SocketKind::Stream);
  ASSERT_TRUE(idle);
  ASSERT_TRUE(platform::connectSocket(*idle, {platform::kLoopbackIpv4, kTestPort}));
  // Connections are accepted in order: once a later scan is answered, the idle one is being
  // handled (waiting for its request).
  ASSERT_NE(scan(platform::kLoopbackIpv4, "{}").answer, "");
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(serve.stop());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "the scan deadline was waited out";
}

// One address holding idle connections (the issue's host with thousands of them) gets its
// share and no more; another address is still served until every slot is taken.
TEST(Serve, ScanConnectionsAreCappedPerAddressAndInTotal) {
  VELON_REQUIRE_TEST_HOSTS();
  Observed seen;
  ServeOptions options{kTestPort};
  options.scanDeadline = 20s;
  options.scanRequestDeadline = 20s;
  options.maxScans = 3;
  options.maxScansPerSource = 2;
  Running serve(settingsWith(true, kNoPower), seen.logger(), options);
  ASSERT_TRUE(serve.listening());

  std::vector<platform::Socket> held;
  for (int i = 0; i < 2; ++i) {
    auto idle = holdIdle(platform::kLoopbackIpv4);
    ASSERT_TRUE(idle);
    held.push_back(std::move(*idle));
  }
  auto third = holdIdle(platform::kLoopbackIpv4);
  ASSERT_TRUE(third);
  EXPECT_TRUE(closedByListener(*third)) << "a third connection from one address was kept";
  // Another address takes the last slot.
  EXPECT_NE(scan(kPrivateHere, "{}").answer, "");

  auto last = holdIdle(kPrivateHere);
  ASSERT_TRUE(last);
  held.push_back(std::move(*last));
  // Every slot is taken (accepted in order: once this one is refused, the one before holds its
  // slot): the next connection is refused whoever sends it.
  EXPECT_EQ(scan(kPrivateHere, "{}").answer, "");
  held.clear();
  ASSERT_TRUE(seen.waitFor([&] { return seen.linesWith("msg=\"refused a scan connection\"") == 2; }));
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.linesWith("level=WARN msg=\"refused a scan connection\" address=127.0.0.1 "
                           "error=\"too many at once from this address\""),
            1);
  EXPECT_EQ(seen.linesWith("address=10.213.11.1 error=\"too many at once\""), 1);
}

// A host that opens connections and sends nothing gets each for the short request deadline,
// not for the whole exchange's.
TEST(Serve, AScanConnectionThatSendsNothingIsClosedAtTheRequestDeadline) {
  VELON_REQUIRE_TEST_HOSTS();
  Observed seen;
  ServeOptions options{kTestPort};
  options.scanDeadline = 20s;
  options.scanRequestDeadline = 100ms;
  Running serve(settingsWith(true, kNoPower), seen.logger(), options);
  ASSERT_TRUE(serve.listening());
  auto idle = holdIdle(kPrivateHere);
  ASSERT_TRUE(idle);
  EXPECT_TRUE(closedByListener(*idle));
  EXPECT_NE(scan(kPrivateHere, R"({"Request":0})").answer, "");
}

// The process at its thread limit: the one scan or power command that needs a thread is
// refused, the listener lives on and serves the next one once threads are free.
TEST(Serve, NoThreadRefusesThatScanOrCommandOnly) {
  VELON_REQUIRE_TEST_HOSTS();
  Observed seen;
  testsupport::ThreadLimit limit;
  ServeOptions options{kTestPort};
  options.startThread = limit.starter();
  options.runPower = seen.runner();
  Running serve(settingsWith(true, kOnlyLock), seen.logger(), options);
  ASSERT_TRUE(serve.listening());

  limit.setReached(true);
  auto refused = scan(kPrivateHere, "{}");
  EXPECT_TRUE(refused.connected);
  EXPECT_EQ(refused.answer, "");
  sendDatagram(platform::kLoopbackIpv4, R"({"MacAddress":"02:00:5e:11:00:01","Command":3})");
  ASSERT_TRUE(seen.waitFor([&] { return seen.linesWith("msg=\"refused a power command\"") == 1; }));

  limit.setReached(false);
  EXPECT_NE(scan(kPrivateHere, "{}").answer, "");
  sendDatagram(platform::kLoopbackIpv4, R"({"MacAddress":"02:00:5e:11:00:01","Command":3})");
  ASSERT_TRUE(seen.waitFor([&] { return seen.ran.size() == 1; }));
  EXPECT_TRUE(serve.stop());
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.linesWith("level=WARN msg=\"refused a scan connection\" address=10.213.11.1 "
                           "error=\"no thread to handle it\""),
            1);
  EXPECT_EQ(seen.linesWith("level=WARN msg=\"refused a power command\" command=lock address=127.0.0.1 "
                           "error=\"no thread to run it\""),
            1);
}

TEST(Serve, PowerCommandsRunningAtOnceAreCappedPerSenderAndInTotal) {
  VELON_REQUIRE_TEST_HOSTS();
  Observed seen;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ServeOptions options{kTestPort};
  options.maxPowerCommands = 3;
  options.maxPowerCommandsPerSource = 2;
  options.runPower = [&, released](Command c) -> Status {
    {
      std::lock_guard lock(seen.mutex);
      seen.ran.push_back(c);
      seen.changed.notify_all();
    }
    released.wait();
    return {};
  };
  Running serve(settingsWith(false, kOnlyLock), seen.logger(), options);
  // Declared after serve: the commands are let go before serve waits for them, whatever fails.
  struct Release {
    std::promise<void>& promise;
    bool done = false;
    void now() {
      if (!std::exchange(done, true)) promise.set_value();
    }
    ~Release() { now(); }
  } releaseAtEnd{release};
  ASSERT_TRUE(serve.listening());

  const std::string lockCommand = R"({"MacAddress":"02:00:5e:11:00:01","Command":3})";
  for (int i = 0; i < 3; ++i) sendDatagram(kPrivateHere, lockCommand);
  sendDatagram(platform::kLoopbackIpv4, lockCommand);
  sendDatagram(platform::kLoopbackIpv4, lockCommand);
  // Handled in order: two from the first sender, one from the second, then the total is reached.
  ASSERT_TRUE(seen.waitFor([&] { return seen.linesWith("msg=\"refused a power command\"") == 2; }));
  releaseAtEnd.now();
  EXPECT_TRUE(serve.stop());
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.ran.size(), 3u);
  EXPECT_EQ(seen.linesWith("address=10.213.11.1 error=\"too many at once from this address\""), 1);
  EXPECT_EQ(seen.linesWith("address=127.0.0.1 error=\"too many at once\""), 1);
}

TEST(Serve, PowerCommandsForThisComputerRunWhenSwitchedOn) {
  VELON_REQUIRE_TEST_HOSTS();
  Observed seen;
  ServeOptions options{kTestPort};
  options.runPower = seen.runner();
  options.adapters = withoutThePublicLink();
  Running serve(settingsWith(false, state::PowerSettings{false, false, true, true}), seen.logger(), options);
  ASSERT_TRUE(serve.listening());

  // Switched off, not addressed to us, not decodable, or from outside: nothing runs.
  sendDatagram(kPrivateHere, R"({"MacAddress":"02:00:5E:11:00:01","Command":0})");
  sendDatagram(kPrivateHere, R"({"MacAddress":"02:00:5e:11:00:01","Command":7})");
  sendDatagram(kPrivateHere, R"({"MacAddress":"02:00:5e:99:00:01","Command":3})");
  sendDatagram(kPrivateHere, R"({"MacAddress":"02005e110001","Command":3})");
  sendDatagram(kPrivateHere, R"({"MacAddress":"02:00:5e:11:00:01","Command":3)");
  sendDatagram(kPrivateHere, R"({"MacAddress":"02:00:5e:11:00:01","Command":3})" + std::string(kDatagramLimit, ' '));
  // (Under Wine this one never arrives: Wine ties a socket bound to an address to that address's
  // link, which cannot reach a local address. The Linux run covers the path; AcceptedSender and
  // the scan test cover the filter under Wine.)
  sendDatagram(kPublicHere, R"({"MacAddress":"02:00:5e:11:00:01","Command":3})");
  // Lower case with "-" separators, for the second link: runs. Datagrams are handled in order,
  // so once this one has run, every one before it has been judged and logged.
  sendDatagram(kPrivateHere, R"({"macaddress":"02-00-5e-12-00-01","command":2})");

  ASSERT_TRUE(seen.waitFor([&] { return std::count(seen.ran.begin(), seen.ran.end(), Command::Sleep) == 1; }));
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.ran, (std::vector<Command>{Command::Sleep}));
  EXPECT_EQ(seen.linesWith("msg=\"ignored a power command that's turned off\""), 2);
  EXPECT_EQ(seen.linesWith("command=shutdown"), 1);
  EXPECT_EQ(seen.linesWith("command=\"command 7\""), 1);
  EXPECT_EQ(seen.linesWith("msg=\"running power command\""), 1);
  EXPECT_EQ(seen.linesWith("msg=\"running power command\" command=sleep"), 1);
}

// What a host can cause without being served is logged at a bounded rate; a command that runs
// is always said.
TEST(Serve, EveryPowerCommandThatRunsIsLogged) {
  VELON_REQUIRE_TEST_HOSTS();
  Observed seen;
  ServeOptions options{kTestPort};
  options.runPower = seen.runner();
  Running serve(settingsWith(false, kOnlyLock), seen.logger(), options);
  ASSERT_TRUE(serve.listening());
  const std::size_t commands = kRefusalLogBurst + 5;
  for (std::size_t i = 1; i <= commands; ++i) {
    // One at a time, so that none meets the cap of commands running at once.
    sendDatagram(platform::kLoopbackIpv4, R"({"MacAddress":"02:00:5e:11:00:01","Command":3})");
    ASSERT_TRUE(seen.waitFor([&] {
      return seen.ran.size() == i && seen.linesWith("msg=\"running power command\"") == static_cast<int>(i);
    })) << "command " << i;
  }
}

TEST(Serve, FailedPowerCommandIsLogged) {
  VELON_REQUIRE_TEST_HOSTS();
  Observed seen;
  ServeOptions options{kTestPort};
  options.runPower = seen.runner("shutdown: exit status 1: denied");
  Running serve(settingsWith(false, state::PowerSettings{}), seen.logger(), options);
  ASSERT_TRUE(serve.listening());
  sendDatagram(platform::kLoopbackIpv4, R"({"MacAddress":"02:00:5e:11:00:01","Command":1})");
  ASSERT_TRUE(seen.waitFor([&] { return seen.linesWith("power command failed") == 1; }));
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.ran, (std::vector<Command>{Command::Restart}));
  EXPECT_EQ(seen.linesWith("level=ERROR msg=\"power command failed\" command=restart "
                           "error=\"shutdown: exit status 1: denied\""),
            1);
}

TEST(Serve, SecondCopyReportsThePortInUse) {
  VELON_REQUIRE_TEST_HOSTS();
  Observed seen;
  for (state::Settings settings : {settingsWith(true, kNoPower), settingsWith(false, kOnlyLock)}) {
    ServeOptions options;  // the real port, 20388
    options.runPower = seen.runner();
    Running first(settings, seen.logger(), options);
    ASSERT_TRUE(first.listening());
    auto second = Serve(Context::background(), settings, seen.logger(), options);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "port 20388 is in use; quit the old Velon Companion app if it's still running");
    EXPECT_TRUE(first.stop());
  }
}

// A program of another account that holds the port while the bridge is down (at boot, across
// an update): each part names it in the log, waits for it and takes the port once it is free;
// the other part is not held up. (The holder is pretended: the sockets are this test's own.)
TEST(Serve, APortHeldByAnotherAccountIsTakenOnceItIsFree) {
  VELON_REQUIRE_TEST_HOSTS();
  Observed seen;
  ServeOptions options{kTestPort};
  options.runPower = seen.runner();
  options.portRetry = {5ms, 20ms};
  options.holders = [](std::uint16_t port, platform::FindProcesses) {
    return Result<std::vector<platform::ListeningSocket>>(
        std::vector<platform::ListeningSocket>{{platform::kAnyIpv4, port, {"another-account"}, 4242, "nc"}});
  };
  auto tcp = platform::openSocket4(platform::SocketKind::Stream);
  auto udp = platform::openSocket4(platform::SocketKind::Datagram);
  ASSERT_TRUE(tcp && udp);
  // Earlier tests' scan connections may still wait out TIME_WAIT on the port.
  ASSERT_TRUE(platform::setReuseAddress(*tcp));
  ASSERT_TRUE(platform::bindSocket(*tcp, {platform::kAnyIpv4, kTestPort}));
  ASSERT_TRUE(platform::listenSocket(*tcp));
  ASSERT_TRUE(platform::bindSocket(*udp, {platform::kAnyIpv4, kTestPort}));

  Running serve(settingsWith(true, kOnlyLock), seen.logger(), options);
  ASSERT_TRUE(serve.listening());
  auto refusedTwice = [&](const std::string& component) {
    return seen.linesWith("level=WARN msg=\"can't listen on a port yet; trying again\" port=31388 component=\"" +
                          component + "\" holder=\"\\\"nc\\\" (process 4242)\"") >= 2;
  };
  ASSERT_TRUE(seen.waitFor([&] { return refusedTwice("network scan") && refusedTwice("power controls"); }))
      << "no refusals naming the holder within 10 s";

  tcp->close();
  ASSERT_TRUE(seen.waitFor([&] {
    return seen.linesWith("msg=\"listening on a port that was taken\" port=31388 component=\"network scan\"") == 1;
  })) << "the scan port was not taken within 10 s of being free";
  EXPECT_TRUE(scan(kPrivateHere, R"({"Request":0})").connected);

  udp->close();
  ASSERT_TRUE(seen.waitFor([&] {
    return seen.linesWith("msg=\"listening on a port that was taken\" port=31388 component=\"power controls\"") == 1;
  })) << "the power command port was not taken within 10 s of being free";
  sendDatagram(kPrivateHere, R"({"MacAddress":"02:00:5e:11:00:01","Command":3})");
  ASSERT_TRUE(seen.waitFor([&] { return seen.ran.size() == 1; })) << "the lock command did not run within 10 s";
  EXPECT_TRUE(serve.stop());
}

TEST(PortError, OtherFailuresAreWrapped) {
  Error denied = Error::fromErrno(13, "bind");
  EXPECT_EQ(portError(20388, denied).text(), "listen on port 20388: " + denied.text());
  EXPECT_EQ(portError(20388, Error::fromWsa(10048, "bind")).text(),
            "port 20388 is in use; quit the old Velon Companion app if it's still running");
}

TEST(AcceptedSender, LocalRangesAndConnectedSubnets) {
  // One interface on shared address space (a carrier's home router), one down on a public
  // subnet, one with a mask of no bits.
  std::vector<platform::NetInterface> interfaces(3);
  interfaces[0].up = true;
  interfaces[0].addresses = {{platform::Ipv4{100, 64, 7, 20}, platform::Ipv4{255, 255, 255, 0}}};
  interfaces[1].addresses = {{platform::Ipv4{203, 0, 113, 5}, platform::Ipv4{255, 255, 255, 0}}};
  interfaces[2].up = true;
  interfaces[2].addresses = {{platform::Ipv4{192, 0, 2, 1}, platform::Ipv4{0, 0, 0, 0}}};
  platform::ConnectedSubnets subnets([&] { return Result<std::vector<platform::NetInterface>>(interfaces); });
  const std::pair<platform::Ipv4, bool> cases[] = {
      {{192, 168, 0, 10}, true},  {{172, 16, 0, 1}, true},  {{10, 1, 1, 1}, true},
      {{169, 254, 9, 9}, true},   {{127, 0, 0, 1}, true},   {{100, 64, 7, 99}, true},
      {{100, 64, 8, 1}, false},   {{203, 0, 113, 9}, false}, {{198, 18, 213, 1}, false},
      {{8, 8, 8, 8}, false},      {{255, 255, 255, 255}, false},
  };
  for (const auto& [address, accepted] : cases) {
    EXPECT_EQ(acceptedSender(address, subnets), accepted) << platform::formatIpv4(address);
  }
}

}  // namespace
}  // namespace velon::companion
