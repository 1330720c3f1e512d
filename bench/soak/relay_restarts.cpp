// Item "relay-restarts": the test relay (its own program) is killed with SIGKILL and started
// again on the same port, over and over, while phones keep sending commands. The relay clients
// wait longer after each connection that did not stay up for a minute (up to 30 s): restarts
// one after another measure those waits, not the first reconnect. After each restart
// the bridge must log a new relay connection and a phone must be answered again. Figures: the
// time to reconnect, the commands answered and failed while the relay was away, and the bridge's
// threads, open handles and resident memory at the start and at the end.

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <random>

#include "base/file.h"
#include "soak.h"
#include "soak_programs.h"

namespace velon::soak {

using namespace std::chrono_literals;

namespace {

// The relay program on a fixed port; ready once it has written its port file.
class RelayProcess {
 public:
  RelayProcess(const std::filesystem::path& dir, std::uint16_t port, int generation) {
    static const auto program = programInBuild("tools/test-relay/velon-test-relay").string();
    const auto portFile = dir / ("relay-port-" + std::to_string(generation));
    regionFile_ = (dir / "region.json").string();
    child_ = testsupport::ChildProcess::spawn({program, "--port", std::to_string(port), "--port-file",
                                               portFile.string(), "--region-file", regionFile_},
                                              {.output = testsupport::ChildOutput::Discard});
    if (!child_) die("start the relay", "could not run " + program);
    for (auto until = Clock::now() + 20s; !std::filesystem::exists(portFile); std::this_thread::sleep_for(5ms)) {
      if (Clock::now() > until || child_->finished()) die("start the relay", "it wrote no port file");
    }
    port_ = static_cast<std::uint16_t>(std::stoi(must(readFile(portFile), "read relay port")));
  }
  void kill() {
    child_->signal(SIGKILL);
    child_->wait();
  }
  std::uint16_t port() const { return port_; }
  const std::string& regionFile() const { return regionFile_; }

 private:
  std::unique_ptr<testsupport::ChildProcess> child_;
  std::uint16_t port_ = 0;
  std::string regionFile_;
};

}  // namespace

int relayRestartsProgram(const std::vector<std::string>& args) {
  std::int64_t restarts = 100, phones = 4, maxDownMs = 500, reconnectLimit = 60;
  FlagSet flags("bench_soak relay-restarts", std::cerr);
  flags.addInt("restarts", &restarts, "times the relay is killed and started again");
  flags.addInt("phones", &phones, "phones sending commands all along");
  flags.addInt("down-ms", &maxDownMs, "longest time the relay stays away (a random part of it each time)");
  flags.addInt("reconnect-limit", &reconnectLimit, "seconds the bridge may take to reconnect");
  parseOrExit(flags, args);

  TempDir dir("velon-soak-relay-");
  auto relay = std::make_unique<RelayProcess>(dir.path(), 0, 0);
  const std::uint16_t port = relay->port();
  const std::string bridgeDir = (dir.path() / "bridge").string();
  const std::string name = "Soak PC";
  auto keys = pairAhead(bridgeDir, name, static_cast<int>(phones));
  BridgeProcess bridge({.configDir = bridgeDir, .regionFile = relay->regionFile()});
  const std::string address = waitForAddress(bridgeDir, bridge, 30s);

  std::vector<std::unique_ptr<phone::TunnelClient>> clients;
  for (const auto& key : keys) {
    clients.push_back(must(phone::TunnelClient::start(Context::background(), {.key = key, .bridgeAddress = address}),
                           "start phone endpoint"));
  }
  // An answer to each phone, retried while the relay comes back.
  auto everyPhoneAnswered = [&](std::chrono::seconds limit) {
    for (auto& client : clients) {
      for (auto until = Clock::now() + limit;;) {
        if (exchange(*client, freshInfo(10s), Kind::Fresh, name, 5s).outcome == Outcome::Right) break;
        if (Clock::now() > until) return false;
      }
    }
    return true;
  };
  if (!everyPhoneAnswered(30s)) die("first exchanges", "a phone got no answer");
  const ProcessFigures start = figuresOf(bridge.pid());

  std::atomic<bool> stop{false};
  std::atomic<long> answered{0}, failed{0}, wrong{0};
  std::vector<std::jthread> senders;
  for (auto& client : clients) {
    senders.emplace_back([&, c = client.get()] {
      while (!stop) {
        switch (exchange(*c, freshInfo(10s), Kind::Fresh, name, 5s).outcome) {
          case Outcome::Right: ++answered; break;
          case Outcome::Lost: ++failed; break;  // the relay was away
          case Outcome::Wrong: ++wrong; break;
        }
        std::this_thread::sleep_for(20ms);
      }
    });
  }

  std::mt19937 random(17);
  std::vector<double> reconnects;
  long missed = 0;
  for (int i = 1; i <= restarts; ++i) {
    const long connections = bridge.count(kRelayConnected);
    relay->kill();
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % (maxDownMs + 1)));
    auto restarted = Clock::now();
    relay = std::make_unique<RelayProcess>(dir.path(), port, i);
    if (!bridge.waitCount(kRelayConnected, connections, std::chrono::seconds(reconnectLimit))) {
      ++missed;
      std::printf("relay-restarts: restart %d: the bridge did not reconnect within %ld s; its log:\n%s", i,
                  static_cast<long>(reconnectLimit), bridge.lastLines().c_str());
      continue;
    }
    reconnects.push_back(seconds(Clock::now() - restarted));
    if (i % 10 == 0) {
      std::printf("relay-restarts: %d restarts, last reconnect after %.2f s; bridge %s\n", i, reconnects.back(),
                  text(figuresOf(bridge.pid())).c_str());
    }
    if (!bridge.running()) die("restart " + std::to_string(i), "the bridge ended; its log:\n" + bridge.lastLines());
  }
  stop = true;
  senders.clear();
  const bool answeredAtEnd = everyPhoneAnswered(60s);
  const ProcessFigures end = figuresOf(bridge.pid());

  std::sort(reconnects.begin(), reconnects.end());
  if (!reconnects.empty()) {
    std::printf("relay-restarts: %ld restarts, bridge reconnected %zu times: after a restart in median %.2f s, "
                "slowest %.2f s\n",
                static_cast<long>(restarts), reconnects.size(), reconnects[reconnects.size() / 2], reconnects.back());
  }
  std::printf("relay-restarts: commands meanwhile: %ld answered, %ld failed while the relay was away, %ld wrong; "
              "every phone answered at the end: %s\n",
              answered.load(), failed.load(), wrong.load(), answeredAtEnd ? "yes" : "NO");
  std::printf("relay-restarts: bridge at the start: %s\n", text(start).c_str());
  std::printf("relay-restarts: bridge at the end:   %s\n", text(end).c_str());
  clients.clear();
  relay->kill();
  return missed == 0 && wrong == 0 && answeredAtEnd ? 0 : 1;
}

}  // namespace velon::soak
