// What a relay client logs of the relay's health reports: short, and not often.

#include "tunnelnet/derp/health_log.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "tunnelnet/derp/client.h"

namespace velon::tunnelnet::derp {
namespace {

using namespace std::chrono_literals;

TEST(HealthLog, CutsLongReportsAtACharacterBoundary) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // Inputs and expected texts are built from kHealthTextShown, so the table still holds when the
  // limit changes.
  const std::string limit(kHealthTextShown, 'a');
  const std::string euro = "\xe2\x82\xac";  // three bytes
  // The dots come on top of the limit, so a cut text can be three bytes longer than it. In the
  // case across the limit only the first of the euro sign's three bytes would fit, so the whole
  // character goes and one byte less than the limit is kept.
  const Case cases[] = {
      {"short", "overloaded", "overloaded"},
      {"healthy again", "", ""},
      {"exactly the limit", limit, limit},
      {"one byte more", limit + "b", limit + "..."},
      {"a character across the limit", std::string(kHealthTextShown - 1, 'a') + euro + "tail",
       std::string(kHealthTextShown - 1, 'a') + "..."},
      {"a character right at the limit", limit + euro, limit + "..."},
      {"a megabyte", std::string(1 << 20, 'x'), std::string(kHealthTextShown, 'x') + "..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shortPrefix(c.text, kHealthTextShown), c.want) << c.name;
  }
}

TEST(HealthLog, LogsOneReportPerIntervalAndCountsTheRest) {
  HealthLog log(60s);
  // The caller passes the time to take, so the test steps through a minute without sleeping.
  auto t = HealthLog::Clock::time_point{} + 1000h;
  auto first = log.take("overloaded", t);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->problem, "overloaded");
  EXPECT_EQ(first->skipped, 0u);
  // The reports at 1s and 59s fall inside the 60s interval: they return nothing but are counted,
  // which gives the 2 skipped below. An empty report, meaning healthy again, is held back like the
  // others.
  EXPECT_FALSE(log.take("still overloaded", t + 1s));
  EXPECT_FALSE(log.take("", t + 59s));
  // Exactly 60s after the logged report is late enough.
  auto next = log.take("", t + 60s);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->problem, "");
  EXPECT_EQ(next->skipped, 2u);
  // The interval now runs from t + 60s, the last logged report, so one second later is too soon.
  EXPECT_FALSE(log.take("x", t + 61s));
}

// The relay's side of a connection, played from a script: the login and then the given frames;
// afterwards it stays silent until closed. What the client writes is ignored.
class ScriptedRelay : public net::Stream {
 public:
  explicit ScriptedRelay(std::vector<std::uint8_t> script) : script_(std::move(script)) {}

  Result<std::size_t> readSome(const Context& ctx, std::span<std::uint8_t> buffer) override {
    // The condition variable does not notice the context ending, so this wakes the reader. It is
    // registered before the mutex is locked because the callback locks the same mutex; taking it
    // there keeps the wake-up from slipping in between the reader's check and its wait.
    DoneRegistration wake = ctx.onDone([this] {
      std::lock_guard lock(mutex_);
      changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || ctx.done() || at_ < script_.size(); });
    // A close or an ended context takes precedence over script bytes that are still unread.
    if (closed_) return fail(kClosed);
    if (auto err = ctx.err()) return fail(*err);
    // Hands out as much as fits, without regard to frame borders. Once at_ reaches the end of the
    // script, the next read blocks in the wait above.
    std::size_t n = std::min(buffer.size(), script_.size() - at_);
    std::copy_n(script_.begin() + static_cast<std::ptrdiff_t>(at_), n, buffer.begin());
    at_ += n;
    return n;
  }
  Status writeAll(const Context&, std::span<const std::uint8_t>) override { return {}; }
  void close() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::uint8_t> script_;
  std::size_t at_ = 0;
  bool closed_ = false;
};

TEST(HealthLog, AFloodOfLongReportsCostsTheLogOneShortLine) {
  auto clientKey = generateNodePrivateKey().value();
  auto relayKey = generateNodePrivateKey().value();
  // The client expects this order: the HTTP upgrade answer, the relay's key, then the server info
  // sealed for the client's key.
  std::string upgrade = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: DERP\r\nConnection: Upgrade\r\n\r\n";
  std::vector<std::uint8_t> script(upgrade.begin(), upgrade.end());
  appendFrame(script, FrameType::ServerKey, serverKeyPayload(relayKey.publicKey()));
  appendFrame(script, FrameType::ServerInfo, sealServerInfo(relayKey, clientKey.publicKey(), kServerInfoJson).value());
  const std::vector<std::uint8_t> report(kMaxFrameSize / 4, 'x');
  for (int i = 0; i < 4; ++i) appendFrame(script, FrameType::Health, report);
  // The empty report falls into the same interval as the long ones, so it must not add a line
  // either.
  appendFrame(script, FrameType::Health, {});
  NodePublicKey peer = generateNodePrivateKey().value().publicKey();
  const std::vector<std::uint8_t> marker = {'e', 'n', 'd'};
  // This packet ends the script: when onPacket sees it, the client has already read the health
  // reports in front of it.
  appendFrame(script, FrameType::RecvPacket, addressedPayload(peer, marker).value());

  // Declared before the client, so they outlive the callbacks that refer to them.
  std::mutex mu;
  std::vector<std::string> lines;
  std::promise<void> done;
  ClientOptions options;
  options.privateKey = clientKey;
  options.region.RegionID = 1;
  options.region.RegionCode = "scripted";
  options.region.Nodes.push_back(Node{.Name = "1a", .RegionID = 1, .HostName = "relay.test"});
  options.homeRelay = false;
  options.logger = Logger(
      [&](std::string_view line) {
        std::lock_guard lock(mu);
        lines.emplace_back(line);
      },
      LogLevel::Debug);
  // Replaces the network: each dial gets its own copy of the script, played from the start.
  options.dial = [&](const Context&, const Node&) -> Result<std::unique_ptr<net::Stream>> {
    return std::make_unique<ScriptedRelay>(script);
  };
  options.onPacket = [&](const NodePublicKey&, std::span<const std::uint8_t>) { done.set_value(); };
  auto client = Client::start(std::move(options));
  ASSERT_TRUE(client) << client.error().text();
  ASSERT_EQ(done.get_future().wait_for(20s), std::future_status::ready);
  (*client)->close();

  std::lock_guard lock(mu);
  std::size_t health = 0;
  for (const auto& line : lines) {
    if (line.find("relay reports") == std::string::npos) continue;
    ++health;
    EXPECT_NE(line.find("msg=\"relay reports a problem\""), std::string::npos) << line;
    // Twice the limit leaves room for the other fields of the line, while a report logged in full
    // would be far longer.
    EXPECT_LT(line.size(), 2 * kHealthTextShown) << line.substr(0, 300);
  }
  EXPECT_EQ(health, 1u);
}

}  // namespace
}  // namespace velon::tunnelnet::derp
