// Figures of the whole program, `velon-companion run`:
//   - start to "Velon Companion ready" (Remote Bridge on, no phone: the usual first start of a
//     service), median and slowest of several starts of an existing state;
//   - resident memory once idle with Remote Bridge on, one phone paired and the tunnel up
//     through a test relay on loopback, next to wireguard-go idle with its TUN device up in a
//     network namespace of this benchmark's own, measured in the same run.
// It opens sockets and makes a namespace: run it inside a private network namespace,
//   unshare --net --mount --propagation private -- bash -c 'ip link set lo up; mkdir -p /run/netns;
//     mount -t tmpfs none /run/netns; VELON_TEST_NETNS=1 build/linux/bench/bridge/bench_bridge'

#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/time.h"
#include "state/settings.h"
#include "state/store.h"
#include "support/child_process.h"
#include "support/key_text.h"
#include "tunnelnet/derp/derpmap.h"
#include "tunnelnet/keys/keys.h"
#include "tunnelnet_endpoint/netns.h"
#include "tunnelnet_endpoint/test_relay.h"

namespace {

using namespace velon;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::ChildOutput;
using testsupport::ChildProcess;

constexpr int kStarts = 20;
constexpr auto kSettle = 5s;  // idle time before memory is read

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_bridge: %s\n", what.c_str());
  std::exit(1);
}

template <typename T>
T must(Result<T> r, const std::string& what) {
  if (!r) die(what + ": " + r.error().text());
  return std::move(*r);
}

void writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) die("write " + path.string());
}

// A line of a process's status in KiB ("VmRSS", "RssAnon", "RssFile"); -1 when it cannot be read.
long statusKiB(int pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(name + ":")) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

// Proportional set size in KiB: shared pages (libc, libstdc++, OpenSSL) counted by share.
long proportionalKiB(int pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(rollup, line)) {
    if (line.starts_with("Pss:")) return std::stol(line.substr(4));
  }
  return -1;
}

struct Memory {
  long resident = -1, anonymous = -1, file = -1, proportional = -1;  // KiB
};

Memory memoryOf(int pid) {
  return {statusKiB(pid, "VmRSS"), statusKiB(pid, "RssAnon"), statusKiB(pid, "RssFile"), proportionalKiB(pid)};
}

std::string text(const Memory& m) {
  char line[200];
  std::snprintf(line, sizeof line, "%.1f MiB (anonymous %.1f MiB, mapped files %.1f MiB; proportional %.1f MiB)",
                m.resident / 1024.0, m.anonymous / 1024.0, m.file / 1024.0, m.proportional / 1024.0);
  return line;
}

int shell(const std::string& command) { return testsupport::runProgram({"/bin/sh", "-c", command}); }

// The bridge, its output captured line by line.
class Bridge {
 public:
  Bridge(const std::string& program, const std::string& dir, const std::string& regionFile) {
    std::vector<std::string> argv = {program, "--config-dir", dir};
    if (!regionFile.empty()) argv.insert(argv.end(), {"--relay-region", regionFile});
    argv.push_back("run");
    // The log goes to standard error; the capture reads standard output.
    std::vector<std::string> full = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
    full.insert(full.end(), argv.begin(), argv.end());
    child_ = ChildProcess::spawn(full, {.output = ChildOutput::Capture});
    if (!child_) die("start " + program);
  }
  // Reads lines until one holds the text; false after the limit.
  bool waitFor(const std::string& text, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      std::string line = child_->readLine(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (line.find(text) != std::string::npos) return true;
      if (child_->finished()) return false;
    }
    return false;
  }
  int pid() const { return child_->pid(); }
  void stop() {
    child_->signal(SIGTERM);
    child_->wait();
  }

 private:
  std::unique_ptr<ChildProcess> child_;
};

std::string companionProgram(const char* argv0) {
  auto self = std::filesystem::canonical("/proc/self/exe");
  auto program = self.parent_path().parent_path().parent_path() / "apps" / "velon-companion" / "velon-companion";
  if (!std::filesystem::exists(program)) die(std::string(argv0) + ": no " + program.string() + "; build velon-companion");
  return program.string();
}

void startToReady(const std::string& program, const std::filesystem::path& root, const char* where) {
  std::string dir = (root / "start").string();
  std::filesystem::create_directories(dir);
  state::Settings settings;
  settings.remoteBridge = true;
  if (auto saved = state::SaveSettings(dir, settings); !saved) die("save settings: " + saved.error().text());
  {
    // The identity is made once, as by the first start after installation.
    auto store = must(state::Store::Open(dir, "Bench"), "open state");
  }
  std::vector<double> millis;
  for (int i = 0; i < kStarts; ++i) {
    auto started = Clock::now();
    Bridge bridge(program, dir, "");
    if (!bridge.waitFor("msg=\"Velon Companion ready\"", 10s)) die("the bridge did not get ready");
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    bridge.stop();
  }
  std::sort(millis.begin(), millis.end());
  std::printf("start to \"Velon Companion ready\" (%d starts, Remote Bridge on, no phone, state %s): median %.1f ms, "
              "fastest %.1f ms, slowest %.1f ms (goal < 20 ms)\n",
              kStarts, where, millis[millis.size() / 2], millis.front(), millis.back());
}

// The floor under any start: loading the program and its libraries, `version`, exit.
void processBaseline(const std::string& program) {
  std::vector<double> millis;
  for (int i = 0; i < kStarts; ++i) {
    auto started = Clock::now();
    if (testsupport::runProgram({program, "version"}, ChildOutput::Discard) != 0) die("velon-companion version");
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
  }
  std::sort(millis.begin(), millis.end());
  std::printf("for comparison, velon-companion version from start to exit: median %.1f ms, fastest %.1f ms\n",
              millis[millis.size() / 2], millis.front());
}

Memory bridgeIdle(const std::string& program, const std::filesystem::path& root) {
  auto relay = must(tunnelnet::testing::TestRelay::local(), "start test relay");
  if (relay.dialer) die("this build has no TLS test relay");
  std::string dir = (root / "memory").string();
  std::filesystem::create_directories(dir);
  state::Settings settings;
  settings.remoteBridge = true;
  if (auto saved = state::SaveSettings(dir, settings); !saved) die("save settings: " + saved.error().text());
  {
    auto store = must(state::Store::Open(dir, "Bench"), "open state");
    auto phone = must(tunnelnet::generateNodePrivateKey(), "make phone key");
    if (auto added = store->AddClient({phone.publicKey().text(), {}, "Pixel", now(), kZeroTime}); !added) {
      die("pair phone: " + added.error().text());
    }
  }
  std::string regionFile = (root / "region.json").string();
  writeText(regionFile, tunnelnet::derp::toWireJson(relay.region));

  Bridge bridge(program, dir, regionFile);
  if (!bridge.waitFor("msg=\"connected to the relay\"", 20s)) die("the bridge did not connect to the test relay");
  std::this_thread::sleep_for(kSettle);
  Memory memory = memoryOf(bridge.pid());
  bridge.stop();
  return memory;
}

// wireguard-go with a key, one peer and its TUN device up, in a namespace of its own.
Memory wireguardGoIdle(const std::filesystem::path& root) {
  if (!testsupport::programOnPath("wireguard-go") || !testsupport::programOnPath("wg")) return {};
  const std::string ns = "velonbench" + std::to_string(::getpid());
  if (shell("ip netns add " + ns) != 0) die("make namespace " + ns);
  struct Cleanup {
    std::string ns;
    ~Cleanup() { shell("ip netns del " + ns + " 2>/dev/null"); }
  } cleanup{ns};
  auto own = must(tunnelnet::generateNodePrivateKey(), "make key");
  auto peer = must(tunnelnet::generateNodePrivateKey(), "make key");
  writeText(root / "wg.key", testsupport::wireguardKeyText(own.bytes));
  std::string exec = "ip netns exec " + ns + " ";
  shell(exec + "ip link set lo up");
  auto wg = ChildProcess::spawn({"ip", "netns", "exec", ns, "env", "WG_PROCESS_FOREGROUND=1", "wireguard-go", "wg0"},
                                {.output = ChildOutput::Discard});
  if (!wg) die("start wireguard-go");
  auto deadline = Clock::now() + 10s;
  while (shell(exec + "ip link show wg0 >/dev/null 2>&1") != 0) {
    if (Clock::now() > deadline) die("wireguard-go made no wg0");
    std::this_thread::sleep_for(20ms);
  }
  for (const std::string& cmd : {
           exec + "wg set wg0 private-key " + (root / "wg.key").string() + " listen-port 51820 peer " +
               testsupport::wireguardKeyText(peer.publicKey().bytes) + " allowed-ips 100.64.0.2/32",
           exec + "ip addr add 100.64.0.1/32 dev wg0",
           exec + "ip link set wg0 up",
       }) {
    if (shell(cmd) != 0) die(cmd);
  }
  std::this_thread::sleep_for(kSettle);
  Memory memory = memoryOf(wg->pid());
  wg->signal(SIGTERM);
  wg->wait();
  return memory;
}

}  // namespace

int main(int, char** argv) {
  if (!tunnelnet::testing::insideTestNamespace()) die(tunnelnet::testing::kNamespaceSkipReason);
  std::string program = companionProgram(argv[0]);
  char pattern[] = "/tmp/bench_bridge.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) die("make a temporary directory");
  std::filesystem::path root = pattern;

  processBaseline(program);
  startToReady(program, root, "on disk, saved with fsync at each start");
  // The same on a memory file system: what the program itself takes.
  char shmPattern[] = "/dev/shm/bench_bridge.XXXXXX";
  if (::mkdtemp(shmPattern) != nullptr) {
    startToReady(program, shmPattern, "in memory (/dev/shm)");
    std::filesystem::remove_all(shmPattern);
  }

  Memory bridge = bridgeIdle(program, root);
  Memory wireguard = wireguardGoIdle(root);
  std::printf("resident memory, idle (Remote Bridge on, one phone paired, tunnel up through a loopback test relay): "
              "velon-companion %s\n",
              text(bridge).c_str());
  if (wireguard.resident < 0) {
    std::printf("wireguard-go: not measured (needs the Debian packages wireguard-go and wireguard-tools)\n");
  } else {
    std::printf("resident memory, idle (TUN device up, one peer): wireguard-go %s\n", text(wireguard).c_str());
    std::printf("velon-companion / wireguard-go resident memory: %.2f (goal <= 1)\n",
                static_cast<double>(bridge.resident) / static_cast<double>(wireguard.resident));
  }
  std::filesystem::remove_all(root);
  return 0;
}
