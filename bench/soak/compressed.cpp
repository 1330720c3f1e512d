// Item "compressed": a day of the bridge's timers in minutes. The bridge runs in this process
// (the runtime with the settings the tests shorten) homed through a plain-TCP test relay whose
// relay list it reads, so that the region checks fetch and probe for real. The keeper's ticks
// (need, region health, stale phones, faster region) and the idle close come every few hundred
// milliseconds instead of every 10 s to every day. Each cycle:
//   1. a phone pairs through the pairing endpoint (its hold brings the tunnel up);
//   2. a phone of this program sends commands through the relay;
//   3. both are revoked: the tunnel closes once idle;
//   4. a phone last seen over a year ago appears in the state: the stale tick forgets it and
//      the tunnel is (again) down.
// After each cycle this process's threads, open handles and resident memory are read: they
// must not grow from cycle to cycle.

#include <unistd.h>

#include <cstdio>
#include <future>
#include <iostream>
#include <map>

#include "apps/velon-companion/bridge_runtime.h"
#include "bridge/phone_pairing.h"
#include "control/client.h"
#include "control/listener_trust.h"
#include "net/http_client.h"
#include "relay.h"
#include "soak.h"
#include "soak_programs.h"
#include "state/store.h"
#include "tunnelnet/derp/client.h"

namespace velon::soak {

using namespace std::chrono_literals;

namespace {

// Counts the runtime's log lines holding each watched message.
class LogCounter {
 public:
  static constexpr const char* kDisconnected = "disconnected from the relay; no phones are paired";
  static constexpr const char* kForgotten = "removed a phone that hasn't been seen for a year";
  Logger logger() {
    return Logger(
        [this](std::string_view line) {
          std::lock_guard lock(mu_);
          for (const char* w : {kRelayConnected, kDisconnected, kForgotten}) {
            if (line.find(w) != std::string_view::npos) ++counts_[w];
          }
          if (line.find("level=WARN") != std::string_view::npos || line.find("level=ERROR") != std::string_view::npos) {
            if (warnings_.size() < 10) warnings_.emplace_back(line);
            ++warningCount_;
          }
        },
        LogLevel::Info, Logger::SinkCalls::OneAtATime);
  }
  long count(const char* what) {
    std::lock_guard lock(mu_);
    return counts_[what];
  }
  long warnings(std::vector<std::string>& examples) {
    std::lock_guard lock(mu_);
    examples = warnings_;
    return warningCount_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, long> counts_;
  std::vector<std::string> warnings_;
  long warningCount_ = 0;
};

// The region checks' probe: the time of an HTTP request for the relay's probe path.
std::optional<std::chrono::nanoseconds> probe(const Context& ctx, const tunnelnet::derp::Node& node,
                                              std::atomic<long>& probes) {
  ++probes;
  net::HttpClient http;
  auto started = Clock::now();
  auto answer = http.send(ctx, {.method = "GET",
                                .url = "http://" + node.IPv4 + ":" + std::to_string(node.DERPPort) + "/derp/probe"},
                          1024);
  if (!answer || answer->status != 200) return std::nullopt;
  return Clock::now() - started;
}

// Threads that served a connection or closed the tunnel end a moment after their work: the
// fewest threads and handles seen over a fifth of a second.
ProcessFigures settledFigures() {
  ProcessFigures settled = figuresOf(::getpid());
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(10ms);
    ProcessFigures now = figuresOf(::getpid());
    settled.threads = std::min(settled.threads, now.threads);
    settled.handles = std::min(settled.handles, now.handles);
    settled.residentKiB = now.residentKiB;
  }
  return settled;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds limit) {
  for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
    if (condition()) return true;
  }
  return false;
}

}  // namespace

int compressedProgram(const std::vector<std::string>& args) {
  std::int64_t cycles = 200, commands = 20, tickMs = 200;
  FlagSet flags("bench_soak compressed", std::cerr);
  flags.addInt("cycles", &cycles, "pair, send, revoke, forget cycles");
  flags.addInt("commands", &commands, "commands a phone sends in each cycle");
  flags.addInt("tick-ms", &tickMs, "the stale-phone tick and the idle close (the other timers scale with it)");
  parseOrExit(flags, args);
  if (cycles < 1 || tickMs < 20) die("options", "at least one cycle and a tick of 20 ms");

  TempDir dir("velon-soak-compressed-");
  testrelay::RelayOptions relayOptions;
  relayOptions.tls = false;
  auto relay = must(testrelay::Relay::start(relayOptions), "start test relay");
  const std::string name = "Soak PC";
  auto store = must(state::Store::Open((dir.path() / "bridge").string(), name), "open bridge state");
  {
    state::Settings on;
    on.remoteBridge = true;
    on.networkScan = false;
    must(on.Set("power", false), "switch power commands off");
    must(state::SaveSettings(store->Directory(), on), "save settings");
  }

  const auto tick = std::chrono::milliseconds(tickMs);
  std::atomic<long> probes{0};
  cli::BridgeSettings settings;
  settings.relay = {.needInterval = tick / 4,
                    .healthInterval = tick / 2,
                    .staleInterval = tick,
                    .fasterInterval = tick * 3 / 2,
                    .idleClose = tick,
                    .staleAge = std::chrono::hours(8760),
                    .addressPoll = 20ms,
                    .firstRetry = 50ms,
                    .maxRetry = tick};
  settings.pairingHold = tick;
  // The tunnel is held for a pairing session's whole life: a short one lets it close soon after.
  settings.pairing.lifetime = 2s;
  settings.addressWait = 20s;
  settings.shutdownGrace = 2s;
  settings.relayListURL = relay->relayListUrl();
  settings.probe = [&probes](const Context& ctx, const tunnelnet::derp::Node& node) { return probe(ctx, node, probes); };
  settings.tunnel.endpoint.relayDialer = tunnelnet::derp::dialNodePlainForTests;

  LogCounter logs;
  Context running = Context::background().withCancel();
  std::promise<Status> ended;
  std::jthread bridge([&] { ended.set_value(cli::runBridgeWith(running, store, logs.logger(), cli::options{}, settings)); });
  control::Client api(store->Snapshot().controlToken, control::trustFor(store->Directory()), {.timeout = 30s});
  if (!waitUntil([&] { return static_cast<bool>(api.GetStatus(Context::background())); }, 30s)) {
    die("start the bridge", "its control API does not answer");
  }
  auto tunnelDown = [&] {
    auto status = api.GetStatus(Context::background());
    return status && status->address.empty();
  };
  auto tunnelAddress = [&] {
    std::string address;
    waitUntil(
        [&] {
          auto status = api.GetStatus(Context::background());
          if (status) address = status->address;
          return !address.empty();
        },
        30s);
    return address;
  };

  long failures = 0, right = 0;
  std::vector<std::string> problems;
  auto problem = [&](long cycle, const std::string& what) {
    ++failures;
    if (problems.size() < 10) problems.push_back("cycle " + std::to_string(cycle) + ": " + what);
  };
  std::vector<ProcessFigures> figures;
  auto started = Clock::now();
  for (long cycle = 1; cycle <= cycles; ++cycle) {
    // 1. Pairing over the pairing endpoint.
    std::string pairedKey;
    if (auto session = api.BeginPairing(Context::background(), "127.0.0.1"); !session) {
      problem(cycle, "begin pairing: " + session.error().text());
    } else if (auto key = cli::testing::pairPhone(pairing::kPort, session->uri, "paired " + std::to_string(cycle));
               !key) {
      problem(cycle, "pair: " + key.error().text());
    } else {
      pairedKey = *key;
    }
    // 2. A phone of ours sends commands.
    auto phoneKey = must(tunnelnet::generateNodePrivateKey(), "phone key");
    must(store->AddClient({.publicKey = phoneKey.publicKey().text(), .extraKeys = {}, .name = "ours", .pairedAt = now()}),
         "add phone");
    if (std::string address = tunnelAddress(); address.empty()) {
      problem(cycle, "the tunnel did not come up");
    } else {
      auto client = phone::TunnelClient::start(
          Context::background(),
          {.key = phoneKey,
           .bridgeAddress = address,
           .tune = [](tunnelnet::EndpointOptions& o) { o.relayDialer = tunnelnet::derp::dialNodePlainForTests; }});
      if (!client) {
        problem(cycle, "start phone: " + client.error().text());
      } else {
        for (int i = 0; i < commands; ++i) {
          Checked c = exchange(**client, freshInfo(60s), Kind::Fresh, name);
          if (c.outcome == Outcome::Right) {
            ++right;
          } else {
            problem(cycle, "command: " + c.why);
          }
        }
      }
    }
    // 3. Both revoked: the tunnel closes once idle.
    for (const auto& key : {pairedKey, phoneKey.publicKey().text()}) {
      if (key.empty()) continue;
      if (auto revoked = api.Revoke(Context::background(), key); !revoked || !*revoked) problem(cycle, "revoke");
    }
    if (!waitUntil(tunnelDown, 30s)) problem(cycle, "the tunnel stayed up with no phone paired");
    // 4. A phone unseen for over a year is forgotten.
    const long forgotten = logs.count(LogCounter::kForgotten);
    auto stale = must(tunnelnet::generateNodePrivateKey(), "phone key");
    must(store->AddClient({.publicKey = stale.publicKey().text(),
                           .extraKeys = {},
                           .name = "stale",
                           .pairedAt = now() - std::chrono::hours(24 * 400)}),
         "add stale phone");
    if (!waitUntil([&] { return logs.count(LogCounter::kForgotten) > forgotten; }, 30s)) {
      problem(cycle, "the stale phone was not forgotten");
    }
    if (!waitUntil(tunnelDown, 30s)) problem(cycle, "the tunnel stayed up after the stale phone went");
    figures.push_back(settledFigures());
    if (cycle == 1 || cycle % 50 == 0) {
      std::printf("compressed: after cycle %ld (%.0f s): %s\n", cycle, seconds(Clock::now() - started),
                  text(figures.back()).c_str());
    }
  }
  const double elapsed = seconds(Clock::now() - started);
  running.cancel();
  Status end = ended.get_future().get();
  bridge.join();

  // The most seen in each half: the second may not hold more than the first.
  ProcessFigures firstHalf = figures.front(), secondHalf = figures.back();
  for (std::size_t i = 0; i < figures.size(); ++i) {
    ProcessFigures& most = i < figures.size() / 2 ? firstHalf : secondHalf;
    most.threads = std::max(most.threads, figures[i].threads);
    most.handles = std::max(most.handles, figures[i].handles);
    most.residentKiB = std::max(most.residentKiB, figures[i].residentKiB);
  }
  // The first cycle makes what is made once (the relay connection's buffers, the thread
  // pools); growth is what comes after it.
  const ProcessFigures& first = figures.front();
  const ProcessFigures& last = figures.back();
  const ProcessFigures& middle = figures[figures.size() / 2];
  std::vector<std::string> warnings;
  long warningCount = logs.warnings(warnings);
  std::printf("compressed: %ld cycles in %.0f s; ticks: stale phones every %ld ms (%.0f of them, %.0f days of "
              "hourly ticks), idle close after %ld ms; %ld region probes; %ld relay connections, %ld idle closes, "
              "%ld stale phones forgotten; %ld commands answered right; %ld problems; bridge ended: %s\n",
              cycles, elapsed, static_cast<long>(tickMs), elapsed * 1000 / static_cast<double>(tickMs),
              elapsed * 1000 / static_cast<double>(tickMs) / 24, static_cast<long>(tickMs), probes.load(),
              logs.count(kRelayConnected), logs.count(LogCounter::kDisconnected), logs.count(LogCounter::kForgotten),
              right, failures, end ? "cleanly" : end.error().text().c_str());
  std::printf("compressed: this process (bridge, relay and phone), after cycle 1 -> %zu -> %zu: %s; then %s\n",
              figures.size() / 2 + 1, figures.size(), change(first, middle).c_str(), change(middle, last).c_str());
  std::printf("compressed: most seen in the first half: %s; in the second: %s\n", text(firstHalf).c_str(),
              text(secondHalf).c_str());
  std::printf("compressed: %ld warnings or errors logged\n", warningCount);
  for (const auto& w : warnings) std::printf("  %s\n", w.c_str());
  for (const auto& p : problems) std::printf("  %s\n", p.c_str());
  relay->stop();
  const bool flat = secondHalf.threads <= firstHalf.threads && secondHalf.handles <= firstHalf.handles;
  return failures == 0 && flat && end ? 0 : 1;
}

}  // namespace velon::soak
