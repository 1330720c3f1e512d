// Execute without the network: failures found before anything is sent, and the status
// probe's fallback to the system ping, with the echo client and the program runner injected.
#include "executor/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "commands.h"
#include <thread>

namespace velon::executor {
namespace {

using namespace std::chrono_literals;

using testsupport::command;

// An executor that fails the test if it touches the network or runs a program.
ExecutorOptions isolated() {
  ExecutorOptions o;
  // Returns an error without recording a test failure, unlike the three hooks below, so a lookup
  // shows only through what Execute makes of that error.
  o.lookup = [](const std::string& host) -> Result<std::vector<platform::IpAddress>> {
    return fail("unexpected lookup of " + host);
  };
  o.listInterfaces = []() -> Result<std::vector<platform::NetInterface>> {
    // ADD_FAILURE records the failure and carries on, which lets the lambda still return a value;
    // the fatal ASSERT macros return void and would not compile here.
    ADD_FAILURE() << "interfaces listed";
    return std::vector<platform::NetInterface>{};
  };
  o.openEcho = [](const platform::Ipv4&) -> Result<std::unique_ptr<platform::EchoSocket>> {
    ADD_FAILURE() << "echo client opened";
    return fail("no echo");
  };
  o.runProgram = [](const std::string& p, const std::vector<std::string>&,
                    std::chrono::milliseconds) -> Result<platform::ProcessResult> {
    ADD_FAILURE() << "program run: " << p;
    return fail("no programs");
  };
  return o;
}

// One command with the whole error text Execute must give for it. The name becomes part of the
// test's name, so it must be unique and made of letters, digits or underscores.
struct EarlyFailure {
  const char* name;
  protocol::Command command;
  const char* error;
};

class ExecuteFailsEarly : public testing::TestWithParam<EarlyFailure> {};

TEST_P(ExecuteFailsEarly, WithItsMessage) {
  Executor executor(isolated());
  auto result = executor.Execute(GetParam().command);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), GetParam().error);
}

// MacBeforePort has both an eight-byte MAC and port 70000 and expects the MAC message, which fixes
// the order of the two checks. "Wake" is refused because action names are case-sensitive, unlike
// companion words.
INSTANTIATE_TEST_SUITE_P(
    Messages, ExecuteFailsEarly,
    testing::Values(
        EarlyFailure{"UnknownAction", command("Wake", {}), "unsupported action \"Wake\""},
        EarlyFailure{"EightByteMac", command("wake", {"", 0, "02:00:5e:10:00:00:00:01", ""}),
                     "MAC address must contain 6 bytes"},
        EarlyFailure{"MacBeforePort", command("wake", {"", 70000, "02:00:5e:10:00:00:00:01", ""}),
                     "MAC address must contain 6 bytes"},
        EarlyFailure{"PortTooHigh", command("wake", {"", 65536, "aa:bb:cc:dd:ee:ff", ""}),
                     "target port must be between 1 and 65535"},
        EarlyFailure{"PortNegative", command("wake", {"", -1, "aa:bb:cc:dd:ee:ff", ""}),
                     "target port must be between 1 and 65535"},
        EarlyFailure{"StatusHostName", command("status", {"desk.lan", 0, "", ""}),
                     "target must be an IPv4 address"},
        EarlyFailure{"StatusIpv6", command("status", {"fe80::1", 0, "", ""}), "target must be an IPv4 address"},
        EarlyFailure{"StatusLoopback", command("status", {"127.0.0.1", 0, "", ""}),
                     "target must be a private network address"},
        EarlyFailure{"StatusPublic", command("status", {"9.9.9.9", 0, "", ""}),
                     "target must be a private network address"},
        EarlyFailure{"CompanionWord", command("companion", {"10.0.0.2", 0, "", "hibernate"}),
                     "unsupported companion command \"hibernate\""},
        EarlyFailure{"CompanionPublicAddress", command("companion", {"8.8.8.8", 0, "", "lock"}),
                     "the device's address must be a local IP address, or a name for one"},
        EarlyFailure{"CompanionLoopback", command("companion", {"127.0.0.1", 0, "", "lock"}),
                     "the device's address must be a local IP address, or a name for one"},
        EarlyFailure{"CompanionNoAddress", command("companion", {"", 0, "", "lock"}),
                     "the device's address must be a local IP address, or a name for one"},
        EarlyFailure{"CompanionPort", command("companion", {"10.0.0.2", 65536, "", "lock"}),
                     "target port must be between 1 and 65535"}),
    [](const testing::TestParamInfo<EarlyFailure>& info) { return info.param.name; });

// The three hosts cover an answer that is not local, an answer that comes too late and a failed
// lookup; all end in the same message. The 2 s bound is shorter than the slow lookup's 3 s, so
// Execute has to stop waiting for it rather than join its thread.
TEST(LocalAddress, HostNamesGoThroughTheLookupHookWithinItsLimit) {
  ExecutorOptions o = isolated();
  o.lookupLimit = 500ms;
  // Shared with the lookup threads, which may outlive this test (a slow lookup is abandoned).
  auto asked = std::make_shared<std::atomic<int>>(0);
  o.lookup = [asked](const std::string& host) -> Result<std::vector<platform::IpAddress>> {
    ++*asked;
    if (host == "public.example") return std::vector<platform::IpAddress>{platform::Ipv4{93, 184, 216, 34}};
    if (host == "slow.lan") {
      std::this_thread::sleep_for(3s);
      // This late answer would qualify as local, so the refusal of slow.lan can come only from the
      // 500 ms limit.
      return std::vector<platform::IpAddress>{platform::Ipv4{10, 0, 0, 5}};
    }
    return fail("no such host");
  };
  Executor executor(o);
  for (const char* host : {"public.example", "slow.lan", "missing.lan"}) {
    auto started = std::chrono::steady_clock::now();
    auto result = executor.Execute(command("companion", {host, 0, "", "lock"}));
    ASSERT_FALSE(result) << host;
    EXPECT_EQ(result.error().text(), "the device's address must be a local IP address, or a name for one");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << host;
  }
  // Shows that the hook ran at all: refusing every host name outright would give the same error
  // text.
  EXPECT_GE(asked->load(), 1);
}

TEST(LocalAddress, HungLookupsDoNotPileUp) {
  ExecutorOptions o = isolated();
  o.lookupLimit = 20ms;
  // State shared by the test and all hook calls, guarded by the mutex. Calls count themselves in
  // asked, block until open is set, then count themselves in finished. Each hook copy holds the
  // shared pointer, so the gate lives on for threads that outlast the test.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int asked = 0, finished = 0;
  };
  auto gate = std::make_shared<Gate>();
  o.lookup = [gate](const std::string&) -> Result<std::vector<platform::IpAddress>> {
    std::unique_lock lock(gate->mutex);
    ++gate->asked;
    // Waiting releases the mutex, so other lookups can enter and be counted while this one hangs.
    gate->changed.wait(lock, [&] { return gate->open; });
    ++gate->finished;
    // The test thread waits on the same condition variable for finished to catch up with asked, so
    // it has to be woken here.
    gate->changed.notify_all();
    return fail("no such host");
  };
  Executor executor(o);
  // Each Execute gives up after 20 ms while its lookup stays blocked behind the gate. With four
  // calls more than the limit, at least four must fail without starting a lookup of their own.
  for (int i = 0; i < kMaxLookupsRunning + 4; ++i) {
    EXPECT_FALSE(executor.Execute(command("companion", {"hung.lan", 0, "", "lock"})));
  }
  std::unique_lock lock(gate->mutex);
  EXPECT_LE(gate->asked, kMaxLookupsRunning);
  gate->open = true;
  gate->changed.notify_all();
  // The wait gives up the lock, which the blocked hooks need before they can return. Its 10 s
  // bound makes a stuck lookup fail the test instead of hanging it.
  ASSERT_TRUE(gate->changed.wait_for(lock, 10s, [&] { return gate->finished == gate->asked; }));
  int before = gate->asked;
  // Must come before the next Execute: a new lookup would block on this mutex before counting
  // itself, and the loop below locks it again on this thread.
  lock.unlock();
  // Their threads have ended (or are about to): lookups run again.
  for (int i = 0; i < 100; ++i) {
    // This fails even when the lookup runs, since the hook returns an error; the sign of success
    // is asked going up. The retries, 10 ms apart, allow for threads that have left the hook but
    // not yet ended.
    EXPECT_FALSE(executor.Execute(command("companion", {"hung.lan", 0, "", "lock"})));
    {
      std::lock_guard again(gate->mutex);
      if (gate->asked > before) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard again(gate->mutex);
  EXPECT_GT(gate->asked, before);
}

// Opening the echo client is refused, as without ICMP privilege.
ExecutorOptions withoutIcmp(std::function<Result<platform::ProcessResult>()> ping,
                            std::vector<std::vector<std::string>>* calls = nullptr) {
  ExecutorOptions o = isolated();
  o.openEcho = [](const platform::Ipv4&) -> Result<std::unique_ptr<platform::EchoSocket>> {
    return fail(Error("socket: operation not permitted"));
  };
  o.systemPingDeadline = 250ms;
  // The bare pointer calls is copied into the hook, so the caller's vector must outlive every
  // executor made from these options. Each run adds one entry: the program, then its arguments.
  o.runProgram = [ping, calls](const std::string& program, const std::vector<std::string>& args,
                               std::chrono::milliseconds deadline) -> Result<platform::ProcessResult> {
    // Checks that systemPingDeadline reaches the program runner unchanged.
    EXPECT_EQ(deadline, 250ms);
    if (calls != nullptr) {
      std::vector<std::string> line{program};
      line.insert(line.end(), args.begin(), args.end());
      calls->push_back(line);
    }
    return ping();
  };
  return o;
}

TEST(ProbeStatus, FallsBackToTheSystemPing) {
  struct Case {
    const char* name;
    platform::ProcessResult ran;
    bool awake;
  };
  // Awake needs both status 0 and no kill at the deadline: the last case has status 0 too, but its
  // flag makes the host asleep. Statuses 1 and 2 alike mean asleep, not a failed command.
  for (const Case& c : std::initializer_list<Case>{
           {"answered", {0, false, "reply"}, true},
           {"no answer", {1, false, ""}, false},
           {"other status", {2, false, ""}, false},
           {"killed at the deadline", {0, true, ""}, false},
       }) {
    std::vector<std::vector<std::string>> calls;
    Executor executor(withoutIcmp([&] { return c.ran; }, &calls));
    // The text "ignored" is neither a MAC address nor a companion word, so success here shows that
    // a status command does not check those fields.
    auto result = executor.Execute(command("status", {"192.168.7.9", 9, "ignored", "ignored"}));
    ASSERT_TRUE(result) << c.name << ": " << result.error().text();
    EXPECT_EQ(result->awake, c.awake) << c.name;
    // The fallback tells only whether the host answered, so even the answered case carries no
    // time.
    EXPECT_FALSE(result->responseTimeMs) << c.name;
    // Fatal because calls[0] is read next. Only the first and last words are compared, which
    // leaves the options between them free to differ by platform.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].front(), "ping");
    EXPECT_EQ(calls[0].back(), "192.168.7.9");
  }
}

TEST(ProbeStatus, FailedFallbackReportsTheIcmpFailure) {
  // When the ping cannot run either, the error that counts is the one from opening the socket: it
  // appears behind a prefix, and "ping: not found" is not in the text.
  Executor executor(withoutIcmp([]() -> Result<platform::ProcessResult> { return fail("ping: not found"); }));
  auto result = executor.Execute(command("status", {"169.254.1.1", 0, "", ""}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "run status probe: socket: operation not permitted");
}

TEST(ProbeStatus, EchoRunFailureAlsoFallsBack) {
  // Opens normally but fails on each send, with an error that does not say the host is
  // unreachable. Such an error ends the echo run as a failure instead of counting as a lost
  // request.
  struct Broken : platform::EchoSocket {
    Status send(std::uint16_t, std::chrono::steady_clock::time_point) override {
      return fail(Error("sendto: message too long"));
    }
    Result<std::optional<platform::EchoReply>> receive(std::chrono::steady_clock::time_point) override {
      return std::optional<platform::EchoReply>();
    }
  };
  ExecutorOptions o = withoutIcmp([] { return Result<platform::ProcessResult>(platform::ProcessResult{0, false, ""}); });
  // Replaces the refusing hook from withoutIcmp, so the failure now comes after the socket is
  // open. This socket can never deliver a reply, so an awake result must come from the injected
  // ping and its status 0.
  o.openEcho = [](const platform::Ipv4&) -> Result<std::unique_ptr<platform::EchoSocket>> {
    return std::unique_ptr<platform::EchoSocket>(new Broken);
  };
  auto result = Executor(o).Execute(command("status", {"10.1.1.1", 0, "", ""}));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->awake, true);
}

}  // namespace
}  // namespace velon::executor
