// Item "crashes": phones pair and are revoked one after another while the bridge is killed
// with SIGKILL at random moments and started again. Each time it lies dead, state.json must
// load, every phone whose pairing was answered as done must be in it (unless a revocation of it
// was sent), and no phone whose revocation was answered may be in it.

#include <csignal>
#include <cstdio>
#include <iostream>
#include <random>
#include <set>

#include "base/file.h"
#include "base/json.h"
#include "bridge/phone_pairing.h"
#include "control/client.h"
#include "control/listener_trust.h"
#include "pairing/manager.h"
#include "relay.h"
#include "soak.h"
#include "soak_programs.h"
#include "state/control_token.h"
#include "state/state_json.h"
#include "state/store.h"

namespace velon::soak {

using namespace std::chrono_literals;

namespace {

// What the bridge answered; guarded by mu.
struct Answers {
  std::mutex mu;
  std::set<std::string> paired;         // answered as paired, no revocation sent
  std::set<std::string> revokeSent;     // a revocation sent, answered or not
  std::set<std::string> revoked;        // answered as revoked
  long pairings = 0, revocations = 0, failedOps = 0;
};

// Pairs phones through the control API and the pairing endpoint and revokes about every other
// one, until `pairings` were answered as done.
void pairAndRevoke(const std::string& bridgeDir, long pairings, Answers& answers, std::atomic<bool>& stop) {
  std::mt19937 random(5);
  std::vector<std::string> revocable;
  auto client = [&] {
    auto token = state::ReadControlToken(bridgeDir);
    return control::Client(token ? *token : std::string(), control::trustFor(bridgeDir), {.timeout = 30s});
  };
  long done = 0;
  while (done < pairings && !stop) {
    auto api = client();
    if (!revocable.empty() && random() % 2 == 0) {
      std::size_t pick = random() % revocable.size();
      std::string key = revocable[pick];
      {
        std::lock_guard lock(answers.mu);
        answers.paired.erase(key);
        answers.revokeSent.insert(key);
      }
      revocable.erase(revocable.begin() + static_cast<std::ptrdiff_t>(pick));
      auto revoked = api.Revoke(Context::background(), key);
      std::lock_guard lock(answers.mu);
      if (revoked && *revoked) {
        answers.revoked.insert(key);
        ++answers.revocations;
      } else {
        ++answers.failedOps;
      }
      continue;
    }
    auto session = api.BeginPairing(Context::background(), "127.0.0.1");
    if (!session) {
      std::lock_guard lock(answers.mu);
      ++answers.failedOps;
      std::this_thread::sleep_for(20ms);  // the bridge is being started again
      continue;
    }
    auto key = cli::testing::pairPhone(pairing::kPort, session->uri, "soak phone " + std::to_string(done));
    std::lock_guard lock(answers.mu);
    if (!key) {
      ++answers.failedOps;
      continue;
    }
    answers.paired.insert(*key);
    revocable.push_back(*key);
    ++answers.pairings;
    ++done;
  }
}

struct CheckResult {
  bool loads = true;
  long lost = 0, back = 0;
  std::string why;
};

// The state as the dead bridge left it, against what it answered.
CheckResult checkState(const std::string& bridgeDir, Answers& answers) {
  CheckResult result;
  auto text = readFile(std::filesystem::path(bridgeDir) / state::kStateFile);
  if (!text) return {.loads = false, .why = text.error().text()};
  auto decoded = state::decodeState(*text);
  if (!decoded) return {.loads = false, .why = decoded.error().text()};
  if (auto store = state::Store::Load(bridgeDir); !store) return {.loads = false, .why = store.error().text()};
  std::set<std::string> present;
  for (const auto& c : decoded->clients) present.insert(c.publicKey);
  std::lock_guard lock(answers.mu);
  for (const auto& key : answers.paired) result.lost += present.contains(key) ? 0 : 1;
  for (const auto& key : answers.revoked) result.back += present.contains(key) ? 1 : 0;
  return result;
}

}  // namespace

int crashesProgram(const std::vector<std::string>& args) {
  std::int64_t pairings = 1000, maxKillMs = 400;
  FlagSet flags("bench_soak crashes", std::cerr);
  flags.addInt("pairings", &pairings, "pairings answered as done before the end (about as many revocations are sent)");
  flags.addInt("kill-ms", &maxKillMs, "longest time the bridge runs between two kills (a random part of it each time)");
  parseOrExit(flags, args);

  TempDir dir("velon-soak-crashes-");
  testrelay::RelayOptions relayOptions;
  auto relay = must(testrelay::Relay::start(relayOptions), "start test relay");
  const std::string regionFile = writeRegionFile(*relay, dir.path());
  const std::string bridgeDir = (dir.path() / "bridge").string();
  must(state::Store::Open(bridgeDir, "Soak PC"), "make the bridge identity");

  Answers answers;
  std::atomic<bool> stop{false};
  auto startBridge = [&] {
    auto b = std::make_unique<BridgeProcess>(BridgeProcess::Options{.configDir = bridgeDir, .regionFile = regionFile});
    if (!b->waitCount(kReady, 0, 30s)) die("start the bridge", "it did not get ready; its log:\n" + b->lastLines());
    return b;
  };
  auto bridge = startBridge();
  std::jthread worker([&] {
    pairAndRevoke(bridgeDir, pairings, answers, stop);
    stop = true;
  });

  std::mt19937 random(11);
  long kills = 0, loads = 0, lost = 0, back = 0;
  std::vector<std::string> problems;
  auto check = [&] {
    CheckResult r = checkState(bridgeDir, answers);
    loads += r.loads ? 1 : 0;
    lost += r.lost;
    back += r.back;
    if ((!r.loads || r.lost || r.back) && problems.size() < 5) {
      problems.push_back("after kill " + std::to_string(kills) + ": " + (r.loads ? "" : "state.json does not load: " + r.why) +
                         (r.lost ? " phones lost " + std::to_string(r.lost) : "") +
                         (r.back ? " revoked phones back " + std::to_string(r.back) : ""));
    }
  };
  auto started = Clock::now();
  while (!stop) {
    auto until = Clock::now() + std::chrono::milliseconds(random() % (maxKillMs + 1));
    while (!stop && Clock::now() < until) std::this_thread::sleep_for(1ms);
    if (stop) break;
    bridge->kill();
    ++kills;
    check();
    bridge = startBridge();
  }
  worker.join();
  bridge.reset();  // SIGTERM: a clean end, checked as well
  check();
  const double elapsed = seconds(Clock::now() - started);
  std::lock_guard lock(answers.mu);
  std::printf("crashes: %ld pairings and %ld revocations answered as done (%ld operations failed while the bridge "
              "was down) in %.1f s, with %ld kill -9 of the bridge\n",
              answers.pairings, answers.revocations, answers.failedOps, elapsed, kills);
  std::printf("crashes: state.json loaded %ld of %ld times; phones answered as paired but lost: %ld; revoked phones "
              "back: %ld\n",
              loads, kills + 1, lost, back);
  for (const auto& p : problems) std::printf("  %s\n", p.c_str());
  relay->stop();
  return loads == kills + 1 && lost == 0 && back == 0 ? 0 : 1;
}

}  // namespace velon::soak
