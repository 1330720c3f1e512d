// Item "commands": phones send commands through the test relay to the bridge, some of them
// replays of one they sent a moment before and some stamped outside their validity window.
// Every answer is checked: fresh commands answered, replays refused as duplicates, the others
// as expired, none lost. Figures: the rate, and the bridge's processor time per command.

#include <cstdio>
#include <iostream>
#include <optional>
#include <random>

#include "base/file.h"
#include "base/json.h"
#include "relay.h"
#include "soak.h"
#include "soak_programs.h"

namespace velon::soak {

using namespace std::chrono_literals;

namespace {

struct Tally {
  std::atomic<long> fresh{0}, replays{0}, expired{0}, right{0}, wrong{0}, lost{0};
  std::mutex mu;
  std::vector<std::string> examples;  // the first few wrong or lost answers

  void note(const Checked& c) {
    switch (c.outcome) {
      case Outcome::Right: ++right; return;
      case Outcome::Wrong: ++wrong; break;
      case Outcome::Lost: ++lost; break;
    }
    std::lock_guard lock(mu);
    if (examples.size() < 5) examples.push_back(c.why);
  }
};

// One phone's run: `count` commands, replayPercent of them the replay of its last fresh one
// (still valid), expiredPercent stamped outside their window.
void phoneRun(phone::TunnelClient& client, int count, int replayPercent, int expiredPercent,
              std::chrono::seconds validity, const std::string& bridgeName, unsigned seed, Tally& tally) {
  std::mt19937 random(seed);
  std::optional<protocol::Command> last;
  for (int i = 0; i < count; ++i) {
    int roll = static_cast<int>(random() % 100);
    if (roll < replayPercent && last) {
      ++tally.replays;
      tally.note(exchange(client, *last, Kind::Replay, bridgeName));
    } else if (roll < replayPercent + expiredPercent) {
      ++tally.expired;
      tally.note(exchange(client, outsideWindow(random() % 2 == 0), Kind::Expired, bridgeName));
    } else {
      ++tally.fresh;
      last = freshInfo(validity);
      tally.note(exchange(client, *last, Kind::Fresh, bridgeName));
    }
  }
}

}  // namespace

int commandsProgram(const std::vector<std::string>& args) {
  std::int64_t phones = 32, perPhone = 10'000, replayPercent = 10, expiredPercent = 5, validity = 5, settle = 60;
  FlagSet flags("bench_soak commands", std::cerr);
  flags.addInt("phones", &phones, "phones at once, each on its own key");
  flags.addInt("commands", &perPhone, "commands per phone");
  flags.addInt("replays", &replayPercent, "percentage of replays");
  flags.addInt("expired", &expiredPercent, "percentage stamped outside their validity window");
  flags.addInt("validity", &validity,
               "seconds a fresh command stays valid (the bridge keeps 1024 unexpired commands of a phone)");
  flags.addInt("settle-s", &settle,
               "seconds to watch the bridge give back memory and threads after the load (0: not watched)");
  parseOrExit(flags, args);

  TempDir dir("velon-soak-commands-");
  testrelay::RelayOptions relayOptions;
  auto relay = must(testrelay::Relay::start(relayOptions), "start test relay");
  const std::string regionFile = writeRegionFile(*relay, dir.path());
  const std::string bridgeDir = (dir.path() / "bridge").string();
  const std::string name = "Soak PC";
  auto keys = pairAhead(bridgeDir, name, static_cast<int>(phones));

  BridgeProcess bridge({.configDir = bridgeDir, .regionFile = regionFile});
  const std::string address = waitForAddress(bridgeDir, bridge, 30s);
  std::this_thread::sleep_for(2s);
  const ProcessFigures idle = figuresOf(bridge.pid());

  std::vector<std::unique_ptr<phone::TunnelClient>> clients;
  for (const auto& key : keys) {
    clients.push_back(must(phone::TunnelClient::start(Context::background(), {.key = key, .bridgeAddress = address}),
                           "start phone endpoint"));
    // The first exchange brings the phone's tunnel up; it is not counted.
    Checked first = exchange(*clients.back(), freshInfo(std::chrono::seconds(validity)), Kind::Fresh, name);
    if (first.outcome != Outcome::Right) die("first exchange of a phone", first.why);
  }

  Tally tally;
  const ProcessFigures before = figuresOf(bridge.pid());
  auto started = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      threads.emplace_back([&, i] {
        phoneRun(*clients[i], static_cast<int>(perPhone), static_cast<int>(replayPercent),
                 static_cast<int>(expiredPercent), std::chrono::seconds(validity), name, static_cast<unsigned>(i + 1),
                 tally);
      });
    }
  }
  const double elapsed = seconds(Clock::now() - started);
  const ProcessFigures after = figuresOf(bridge.pid());

  const long total = tally.fresh + tally.replays + tally.expired;
  std::printf("commands: %ld phones x %ld commands: %ld sent (%ld fresh, %ld replays, %ld outside their window) in "
              "%.1f s: %.0f commands/s\n",
              static_cast<long>(phones), static_cast<long>(perPhone), total, tally.fresh.load(), tally.replays.load(),
              tally.expired.load(), elapsed, static_cast<double>(total) / elapsed);
  std::printf("commands: answered right %ld, wrong %ld, lost %ld\n", tally.right.load(), tally.wrong.load(),
              tally.lost.load());
  for (const auto& e : tally.examples) std::printf("  e.g. %s\n", e.c_str());
  std::printf("commands: bridge processor time %.2f s, %.1f us per command; bridge %s\n",
              after.cpuSeconds - before.cpuSeconds, (after.cpuSeconds - before.cpuSeconds) * 1e6 / total,
              change(before, after).c_str());
  bool gaveBack = true;
  if (settle > 0) {
    // A resident service returns to about its idle memory and threads once the load is over.
    // Its own memory (anonymous pages) is shown beside: pages of its code that the load brought
    // in count as resident too, but they are the system's to drop and cost nothing when it needs
    // the room.
    const long residentGoal = idle.residentKiB + idle.residentKiB / 10;
    const long ownGoal = idle.anonymousKiB + idle.anonymousKiB / 10;
    // The phones keep their tunnels up after the load, as they did just before it.
    const long tunnelsUpGoal = before.residentKiB + before.residentKiB / 10;
    std::optional<double> residentBack, ownBack, threadsBack, tunnelsUpBack;
    ProcessFigures last = after;
    auto loadEnd = Clock::now();
    for (auto until = loadEnd + std::chrono::seconds(settle);
         Clock::now() < until && (!residentBack || !ownBack || !threadsBack || !tunnelsUpBack);) {
      std::this_thread::sleep_for(250ms);
      last = figuresOf(bridge.pid());
      const double since = seconds(Clock::now() - loadEnd);
      if (!residentBack && last.residentKiB <= residentGoal) residentBack = since;
      if (!ownBack && last.anonymousKiB <= ownGoal) ownBack = since;
      if (!threadsBack && last.threads <= idle.threads) threadsBack = since;
      if (!tunnelsUpBack && last.residentKiB <= tunnelsUpGoal) tunnelsUpBack = since;
    }
    auto when = [](const std::optional<double>& t) {
      return t ? std::to_string(*t).substr(0, 4) + " s after the load" : std::string("NOT within the time watched");
    };
    std::printf("commands: idle before the load: %s (%ld KiB its own); after it: %s (%ld KiB its own)\n",
                text(idle).c_str(), idle.anonymousKiB, text(after).c_str(), after.anonymousKiB);
    std::printf("commands: resident memory back within 10%% of idle (%ld KiB): %s; its own memory within 10%% of "
                "idle (%ld KiB): %s; threads back to idle: %s; last: %s (%ld KiB its own)\n",
                residentGoal, when(residentBack).c_str(), ownGoal, when(ownBack).c_str(), when(threadsBack).c_str(),
                text(last).c_str(), last.anonymousKiB);
    std::printf("commands: resident memory back within 10%% of the load's start, every phone's tunnel up (%ld KiB): "
                "%s\n",
                tunnelsUpGoal, when(tunnelsUpBack).c_str());
    gaveBack = residentBack && threadsBack;
  }
  clients.clear();
  relay->stop();
  return tally.wrong == 0 && tally.lost == 0 && gaveBack ? 0 : 1;
}

}  // namespace velon::soak
