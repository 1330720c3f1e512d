// Figures of the whole bridge as a phone sees it: the phone simulator's tunnel client sends
// "info" through a test relay on loopback to a real `velon-companion run` (a child process with
// Remote Bridge on, homed on that relay) and reads the answer.
//   - round trip of one phone over its one kept tunnel: median and 99th percentile;
//   - answers per second with 32 phones at once, each on its own key, with the number refused
//     (an answer that is not ok) and lost (no answer);
//   - resident memory of the bridge, idle with its tunnel up, before and after the load;
//   - processor time of the bridge against that of the relay and phones, which share the
//     machine with it.
// The bridge listens on its fixed ports, so the program runs in a network namespace of its own:
// it starts itself again under `unshare --net` (as root) unless VELON_BENCH_NETNS=1 says it is
// already in one.
//   build/linux/bench/phone/bench_phone_bridge

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/random.h"
#include "base/sha256.h"
#include "control/client.h"
#include "phone/command_builder.h"
#include "phone/tunnel_client.h"
#include "protocol/replay_cache.h"
#include "relay.h"
#include "state/control_token.h"
#include "state/store.h"
#include "support/child_process.h"

namespace {

using namespace velon;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The bridge keeps at most kMaxRecordedPerPhone unexpired commands of a phone and refuses more:
// the one phone's warm-up and measured exchanges (valid for a minute) stay below that, and the
// phones at once send commands valid for two seconds, far longer than an answer takes here.
constexpr int kSingleExchanges = 900;
constexpr int kWarmUp = 100;
static_assert(kSingleExchanges + kWarmUp < protocol::kMaxRecordedPerPhone);
constexpr int kPhones = 32;
constexpr auto kConcurrentDuration = 5s;
constexpr std::chrono::seconds kConcurrentValidity{2};

[[noreturn]] void die(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "bench_phone_bridge: %s: %s\n", what.c_str(), why.c_str());
  std::exit(1);
}

template <typename T>
T must(Result<T> r, const std::string& what) {
  if (!r) die(what, r.error().text());
  return std::move(*r);
}

void must(const Status& s, const std::string& what) {
  if (!s) die(what, s.error().text());
}

// The bridge's ports are fixed: never run it in the namespace of this machine's interfaces.
void enterOwnNamespace(int argc, char** argv) {
  if (std::string failed = testsupport::enterOwnNetworkNamespace(argc, argv); !failed.empty()) {
    die("enter a network namespace", failed);
  }
}

std::filesystem::path bridgeProgram() {
  auto self = std::filesystem::canonical("/proc/self/exe");
  // build/linux/bench/phone/bench_phone_bridge -> build/linux/apps/velon-companion/velon-companion
  return self.parent_path().parent_path().parent_path() / "apps" / "velon-companion" / "velon-companion";
}

// The bridge child: the process whose command line names its state folder.
int findProcess(const std::string& marker) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (line.find(marker) != std::string::npos && std::stoi(name) != ::getpid()) return std::stoi(name);
  }
  return -1;
}

long residentKiB(int pid) {
  if (pid < 0) return -1;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

enum class Outcome { Answered, Refused, Lost };

Outcome exchange(phone::TunnelClient& client, std::chrono::seconds validity = phone::kDefaultValidity) {
  auto command = phone::buildCommand("info", {}, now(), validity);
  if (!command) return Outcome::Lost;
  auto reply = client.send(Context::background().withTimeout(30s), *command);
  if (!reply) return Outcome::Lost;
  return reply->response.ok && reply->response.bridge ? Outcome::Answered : Outcome::Refused;
}

double cpuSeconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void singlePhone(phone::TunnelClient& client) {
  for (int i = 0; i < kWarmUp; ++i) {
    if (exchange(client) != Outcome::Answered) die("warm-up exchange", "not answered");
  }
  std::vector<Clock::duration> times;
  times.reserve(kSingleExchanges);
  for (int i = 0; i < kSingleExchanges; ++i) {
    auto started = Clock::now();
    if (exchange(client) != Outcome::Answered) die("exchange", "not answered");
    times.push_back(Clock::now() - started);
  }
  std::sort(times.begin(), times.end());
  std::printf("info round trip, one phone, one kept tunnel (%d exchanges): median %.3f ms, p99 %.3f ms, max %.3f ms\n",
              kSingleExchanges, ms(times[times.size() / 2]), ms(times[times.size() * 99 / 100]), ms(times.back()));
}

void manyPhones(std::vector<std::unique_ptr<phone::TunnelClient>>& phones) {
  for (auto& p : phones) {
    if (exchange(*p) != Outcome::Answered) die("first exchange of a phone", "not answered");
  }
  std::atomic<bool> go{false}, stop{false};
  std::atomic<long> answered{0}, refused{0}, lost{0};
  std::vector<std::thread> threads;
  for (auto& p : phones) {
    threads.emplace_back([&, client = p.get()] {
      while (!go) std::this_thread::yield();
      while (!stop) {
        switch (exchange(*client, kConcurrentValidity)) {
          case Outcome::Answered: ++answered; break;
          case Outcome::Refused: ++refused; break;
          case Outcome::Lost: ++lost; break;
        }
      }
    });
  }
  auto started = Clock::now();
  go = true;
  std::this_thread::sleep_for(kConcurrentDuration);
  stop = true;
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf("info, %d phones at once, each on its own key: %.0f answers/s (%ld answered in %.1f s, %ld refused, "
              "%ld lost)\n",
              kPhones, static_cast<double>(answered) / seconds, answered.load(), seconds, refused.load(), lost.load());
}

}  // namespace

int main(int argc, char** argv) {
  enterOwnNamespace(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  auto dir = std::filesystem::temp_directory_path() / ("velon-bench-phone-" + toHex(must(randomBytes(6), "random")));
  std::filesystem::create_directories(dir);
  struct Remove {
    std::filesystem::path path;
    ~Remove() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } remove{dir};

  testrelay::RelayOptions relayOptions;
  auto relay = must(testrelay::Relay::start(relayOptions), "start test relay");
  const std::string regionFile = (dir / "region.json").string();
  must(writeFileAtomic(regionFile, toFileJson(tunnelnet::derp::toJson(relay->region())), 0644,
                       {.write = "write region", .secure = {}, .replace = "replace region"}),
       "write region file");

  // The phones are in the state file before the bridge starts, as if each had paired.
  const std::string bridgeDir = (dir / "bridge").string();
  std::vector<tunnelnet::NodePrivateKey> keys;
  {
    auto store = must(state::Store::Open(bridgeDir, "Bench PC"), "open bridge state");
    for (int i = 0; i <= kPhones; ++i) {
      keys.push_back(must(tunnelnet::generateNodePrivateKey(), "phone key"));
      must(store->AddClient({.publicKey = keys.back().publicKey().text(),
                             .extraKeys = {},
                             .name = "bench phone " + std::to_string(i),
                             .pairedAt = now()}),
           "add phone");
    }
  }

  const auto program = bridgeProgram();
  if (!std::filesystem::exists(program)) die("find the bridge", program.string() + " is not built");
  auto bridge = testsupport::ChildProcess::spawn(
      {program.string(), "--config-dir", bridgeDir, "--name", "Bench PC", "--relay-region", regionFile, "run"},
      {.output = testsupport::ChildOutput::Discard, .extraEnvironment = {"VELON_COMPANION_FEATURES=remote-bridge"}});
  if (!bridge) die("start the bridge", "could not run " + program.string());

  // Ready once the control API reports the tunnel address.
  control::Client api(must(state::ReadControlToken(bridgeDir), "read control token"), control::trustFor(bridgeDir),
                      {.timeout = 2s});
  std::string address;
  for (auto until = Clock::now() + 30s; address.empty(); std::this_thread::sleep_for(20ms)) {
    if (Clock::now() > until) die("wait for the bridge", "no tunnel address after 30 s");
    if (auto ended = bridge->finished()) die("wait for the bridge", "it ended with status " + std::to_string(*ended));
    if (auto status = api.GetStatus(Context::background())) address = status->address;
  }
  std::this_thread::sleep_for(1s);  // let it settle after its start
  const int bridgePid = findProcess(bridgeDir);
  std::printf("bridge resident memory, idle, tunnel up, %d phones paired: %ld KiB\n", kPhones + 1,
              residentKiB(bridgePid));

  auto startPhone = [&](const tunnelnet::NodePrivateKey& key) {
    return must(phone::TunnelClient::start(Context::background(), {.key = key, .bridgeAddress = address}),
                "start phone endpoint");
  };
  {
    auto one = startPhone(keys[0]);
    singlePhone(*one);
  }
  {
    std::vector<std::unique_ptr<phone::TunnelClient>> phones;
    for (int i = 1; i <= kPhones; ++i) phones.push_back(startPhone(keys[i]));
    manyPhones(phones);
  }
  std::printf("bridge resident memory after the load: %ld KiB\n", residentKiB(bridgePid));
  bridge.reset();  // SIGTERM, then reaped
  relay->stop();
  // Where the machine's time went: the bridge, or the relay and the phones of this program.
  std::printf("processor time of the whole run: bridge %.1f s, test relay and phones %.1f s\n",
              cpuSeconds(RUSAGE_CHILDREN), cpuSeconds(RUSAGE_SELF));
  return 0;
}
