// Item "recovery": how soon the bridge is back after each kind of fault, from the fault's end to
// its next relay login and to the first phone answered. velon-relay (TLS) runs in a network
// namespace of its own, reached by the bridge over one pair of virtual interfaces (10.77.0.0/24)
// and by the phones over another (10.78.0.0/24), so that a fault of the bridge's network leaves
// the phones' alone, as when the router at home fails:
//   relay-term, relay-kill  the relay stopped (SIGTERM: it sends its restart notice) and started
//                           again at once
//   silent                  the bridge's network drops every packet both ways (nftables) for a
//                           while, then carries them again
//   address                 the bridge's address on its network changes (a new lease)
//   stop                    the bridge stopped (SIGSTOP) for a while, as a computer that sleeps,
//                           then continued
// Each fault is made several times; the figures are medians, with the slowest beside them.

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include "base/file.h"
#include "self_signed.h"
#include "soak.h"
#include "soak_programs.h"

namespace velon::soak {

using namespace std::chrono_literals;

namespace {

constexpr const char* kRelayForBridge = "10.77.0.1";
constexpr const char* kRelayForPhones = "10.78.0.1";
constexpr const char* kBridgeLink = "vrec-b0";
constexpr const char* kPhoneLink = "vrec-p0";
constexpr int kRelayPort = 8443;

void run(const std::vector<std::string>& argv) {
  if (testsupport::runProgram(argv, testsupport::ChildOutput::Discard) != 0) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    die("run " + line, "it failed");
  }
}

tunnelnet::derp::Region regionFor(const std::string& ipv4) {
  tunnelnet::derp::Region region;
  region.RegionID = 900;
  region.RegionCode = "rec";
  region.RegionName = "Recovery";
  region.Nodes.push_back(tunnelnet::derp::Node{.Name = "900a",
                                               .RegionID = 900,
                                               .HostName = "relay.test",
                                               .IPv4 = ipv4,
                                               .DERPPort = kRelayPort,
                                               .InsecureForTests = true});
  return region;
}

// The relay's namespace (held by a sleeping process), its two links, and the relay in it.
class RelayWorld {
 public:
  explicit RelayWorld(const std::filesystem::path& dir) : dir_(dir) {
    holder_ = testsupport::ChildProcess::spawn({"unshare", "--net", "--", "sleep", "100000"},
                                               {.output = testsupport::ChildOutput::Discard});
    if (!holder_) die("make the relay's namespace", "unshare could not be run");
    std::this_thread::sleep_for(100ms);  // unshare has moved the sleeper by then
    const std::string pid = std::to_string(holder_->pid());
    auto link = [&](const char* ours, const char* theirs, const std::string& net, const std::string& ownAddress) {
      run({"ip", "link", "add", ours, "type", "veth", "peer", "name", theirs});
      run({"ip", "link", "set", theirs, "netns", pid});
      run({"ip", "addr", "add", ownAddress + "/24", "dev", ours});
      run({"ip", "link", "set", ours, "up"});
      run({"nsenter", "-t", pid, "-n", "ip", "addr", "add", net + "/24", "dev", theirs});
      run({"nsenter", "-t", pid, "-n", "ip", "link", "set", theirs, "up"});
    };
    link(kBridgeLink, "vrec-b1", kRelayForBridge, "10.77.0.2");
    // A second address of the subnet stays when the first goes, as a new lease replaces an old.
    if (!(std::ofstream(std::string("/proc/sys/net/ipv4/conf/") + kBridgeLink + "/promote_secondaries") << "1\n")) {
      die("keep secondary addresses", "promote_secondaries could not be set");
    }
    link(kPhoneLink, "vrec-p1", kRelayForPhones, "10.78.0.2");
    run({"nsenter", "-t", pid, "-n", "ip", "link", "set", "lo", "up"});
    auto pem = must(testrelay::makeSelfSignedCertificate({"relay.test", kRelayForBridge, kRelayForPhones}),
                    "make the relay's certificate");
    must(writeFile(dir_ / "relay-cert.pem", pem.certificate, 0644), "write certificate");
    must(writeFile(dir_ / "relay-key.pem", pem.privateKey, 0600), "write key");
    bridgeRegionFile_ = (dir_ / "region.json").string();
    must(writeFileAtomic(bridgeRegionFile_, toFileJson(tunnelnet::derp::toJson(regionFor(kRelayForBridge))), 0644,
                         {.write = "write region", .secure = {}, .replace = "replace region"}),
         "write region file");
    start();
  }
  ~RelayWorld() {
    relay_.reset();
    holder_.reset();  // the namespace and its ends of the links go with it
    (void)testsupport::runProgram({"ip", "link", "del", kBridgeLink}, testsupport::ChildOutput::Discard);
    (void)testsupport::runProgram({"ip", "link", "del", kPhoneLink}, testsupport::ChildOutput::Discard);
  }

  // Starts the relay; returns once it listens.
  void start() {
    static const auto program = programInBuild("apps/velon-relay/velon-relay").string();
    const auto portFile = dir_ / ("relay-port-" + std::to_string(++generation_));
    relay_ = testsupport::ChildProcess::spawn(
        {"nsenter", "-t", std::to_string(holder_->pid()), "-n", program, "run", "--listen", "0.0.0.0", "--port",
         std::to_string(kRelayPort), "--port-file", portFile.string(), "--cert", (dir_ / "relay-cert.pem").string(),
         "--key", (dir_ / "relay-key.pem").string(), "--hostname", "relay.test", "--ipv4", kRelayForBridge},
        {.output = testsupport::ChildOutput::Discard});
    if (!relay_) die("start the relay", "could not run " + program);
    for (auto until = Clock::now() + 20s; !std::filesystem::exists(portFile); std::this_thread::sleep_for(1ms)) {
      if (Clock::now() > until || relay_->finished()) die("start the relay", "it wrote no port file");
    }
  }
  // Ends the relay with the signal and waits until it has gone.
  void stop(int signal) {
    relay_->signal(signal);
    relay_->wait();
    relay_.reset();
  }

  const std::string& bridgeRegionFile() const { return bridgeRegionFile_; }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<testsupport::ChildProcess> holder_;
  std::unique_ptr<testsupport::ChildProcess> relay_;
  std::string bridgeRegionFile_;
  int generation_ = 0;
};

// Phones sending commands one after another; the time of every answer is kept.
class Phones {
 public:
  Phones(const std::vector<tunnelnet::NodePrivateKey>& keys, const std::string& address, const std::string& name) {
    for (const auto& key : keys) {
      clients_.push_back(must(phone::TunnelClient::start(Context::background(),
                                                         {.key = key,
                                                          .bridgeAddress = address,
                                                          .relay = regionFor(kRelayForPhones)}),
                              "start phone endpoint"));
    }
    for (auto& client : clients_) {
      senders_.emplace_back([this, c = client.get(), name] {
        while (!stop_) {
          if (exchange(*c, freshInfo(10s), Kind::Fresh, name, 2s).outcome == Outcome::Right) {
            std::lock_guard lock(mu_);
            lastAnswer_ = Clock::now();
          } else {
            std::this_thread::sleep_for(20ms);
          }
        }
      });
    }
  }
  ~Phones() {
    stop_ = true;
    senders_.clear();
  }
  // The time from `since` to the first answer after it; nullopt after the limit.
  std::optional<Clock::duration> answeredAfter(Clock::time_point since, Clock::duration limit) const {
    for (auto until = since + limit; Clock::now() < until; std::this_thread::sleep_for(2ms)) {
      std::lock_guard lock(mu_);
      if (lastAnswer_ > since) return lastAnswer_ - since;
    }
    return std::nullopt;
  }

 private:
  std::vector<std::unique_ptr<phone::TunnelClient>> clients_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  Clock::time_point lastAnswer_{};
  std::vector<std::jthread> senders_;
};

// When a counted log line next appears after `before` lines: the time from `since`.
std::optional<Clock::duration> lineAfter(const BridgeProcess& bridge, const char* line, long before,
                                         Clock::time_point since, Clock::duration limit) {
  if (!bridge.waitCount(line, before, std::chrono::duration_cast<std::chrono::milliseconds>(limit))) {
    return std::nullopt;
  }
  return Clock::now() - since;
}

struct Figures {
  std::vector<double> noticed, login, answer;
  int missed = 0;
};

std::string summary(std::vector<double> values) {
  if (values.empty()) return "none";
  std::sort(values.begin(), values.end());
  char text[64];
  std::snprintf(text, sizeof text, "median %.2f s, slowest %.2f s", values[values.size() / 2], values.back());
  return text;
}

void record(std::optional<Clock::duration> d, std::vector<double>& into, int& missed) {
  if (d) {
    into.push_back(seconds(*d));
  } else {
    ++missed;
  }
}

}  // namespace

int recoveryProgram(const std::vector<std::string>& args) {
  std::int64_t trials = 5, phones = 4, outageSeconds = 60, stopSeconds = 300, slowTrials = 3;
  std::string faults = "relay-term,relay-kill,silent,address,stop";
  FlagSet flags("bench_soak recovery", std::cerr);
  flags.addInt("trials", &trials, "times each quick fault is made (relay-term, relay-kill, address)");
  flags.addInt("slow-trials", &slowTrials, "times each slow fault is made (silent, stop)");
  flags.addInt("phones", &phones, "phones sending commands all along");
  flags.addInt("outage-s", &outageSeconds, "seconds the bridge's network drops everything");
  flags.addInt("stop-s", &stopSeconds, "seconds the bridge is stopped");
  flags.addString("faults", &faults, "the faults to make, comma-separated");
  parseOrExit(flags, args);
  for (const char* tool : {"nft", "nsenter", "ip"}) {
    if (!testsupport::programOnPath(tool)) die("find " + std::string(tool), "not installed (scripts/install-deps.sh)");
  }

  TempDir dir("velon-soak-recovery-");
  RelayWorld world(dir.path());
  const std::string bridgeDir = (dir.path() / "bridge").string();
  const std::string name = "Recovery PC";
  auto keys = pairAhead(bridgeDir, name, static_cast<int>(phones));
  BridgeProcess bridge({.configDir = bridgeDir, .regionFile = world.bridgeRegionFile()});
  const std::string address = waitForAddress(bridgeDir, bridge, 30s);
  Phones crowd(keys, address, name);
  if (!crowd.answeredAfter(Clock::now(), 30s)) die("first exchanges", "no phone got an answer");
  std::printf("recovery: bridge and %ld phones up; bridge %s\n", static_cast<long>(phones),
              text(figuresOf(bridge.pid())).c_str());

  auto settle = [&] {
    // Every fault starts from a bridge that has been logged in a while and answers.
    std::this_thread::sleep_for(11s);
    if (!crowd.answeredAfter(Clock::now(), 30s)) die("settle", "no phone answered; the bridge's log:\n" + bridge.lastLines());
  };
  bool failed = false;
  std::string address0 = "10.77.0.2";
  std::stringstream wanted(faults);
  for (std::string fault; std::getline(wanted, fault, ',');) {
    Figures f;
    const bool slow = fault == "silent" || fault == "stop";
    for (int i = 0; i < (slow ? slowTrials : trials); ++i) {
      settle();
      const long logins = bridge.count(kRelayConnected);
      const long losses = bridge.count(kRelayLost);
      Clock::time_point end;
      if (fault == "relay-term" || fault == "relay-kill") {
        world.stop(fault == "relay-term" ? SIGTERM : SIGKILL);
        world.start();
        end = Clock::now();
      } else if (fault == "silent") {
        const auto begin = Clock::now();
        run({"nft", "add", "table", "inet", "vrec"});
        run({"nft", "add", "chain", "inet", "vrec", "in", "{ type filter hook input priority 0; }"});
        run({"nft", "add", "chain", "inet", "vrec", "out", "{ type filter hook output priority 0; }"});
        run({"nft", "add", "rule", "inet", "vrec", "in", "iifname", kBridgeLink, "drop"});
        run({"nft", "add", "rule", "inet", "vrec", "out", "oifname", kBridgeLink, "drop"});
        record(lineAfter(bridge, kRelayLost, losses, begin, std::chrono::seconds(outageSeconds)), f.noticed, f.missed);
        std::this_thread::sleep_until(begin + std::chrono::seconds(outageSeconds));
        run({"nft", "delete", "table", "inet", "vrec"});
        end = Clock::now();
      } else if (fault == "address") {
        std::string next = address0 == "10.77.0.2" ? "10.77.0.3" : "10.77.0.2";
        run({"ip", "addr", "add", next + "/24", "dev", kBridgeLink});
        run({"ip", "addr", "del", address0 + "/24", "dev", kBridgeLink});
        address0 = next;
        end = Clock::now();
      } else if (fault == "stop") {
        ::kill(bridge.pid(), SIGSTOP);
        std::this_thread::sleep_for(std::chrono::seconds(stopSeconds));
        ::kill(bridge.pid(), SIGCONT);
        end = Clock::now();
      } else {
        die("fault " + fault, "unknown (relay-term, relay-kill, silent, address, stop)");
      }
      // A stop leaves a sound relay connection that needs no new login.
      if (fault != "stop") record(lineAfter(bridge, kRelayConnected, logins, end, 60s), f.login, f.missed);
      record(crowd.answeredAfter(end, 60s), f.answer, f.missed);
      if (!bridge.running()) die(fault, "the bridge ended; its log:\n" + bridge.lastLines());
    }
    std::printf("recovery: %-10s", fault.c_str());
    if (fault == "silent") std::printf(" noticed after %s;", summary(f.noticed).c_str());
    if (fault != "stop") std::printf(" logged in after %s;", summary(f.login).c_str());
    std::printf(" phone answered after %s%s\n", summary(f.answer).c_str(),
                f.missed ? (" (" + std::to_string(f.missed) + " missed)").c_str() : "");
    if (f.missed) {
      failed = true;
      std::printf("recovery: the bridge's last lines:\n%s", bridge.lastLines().c_str());
    }
  }
  std::printf("recovery: bridge at the end: %s\n", text(figuresOf(bridge.pid())).c_str());
  return failed ? 1 : 0;
}

}  // namespace velon::soak
