// Item "flood": a paired phone sends commands through the relay for a while alone, then as long
// again while hosts on loopback (127.0.0.2 and up, so that the per-source caps meet many
// sources) flood the companion listener with scan requests and datagrams and the pairing port
// with requests and connections that send nothing. The phone's answers must stay right; its
// rate with and without the flood is printed, with what the flood sent.
// Power commands are off in the bridge (its features are network scan and Remote Bridge) and the
// datagrams that look like power commands name a MAC address of no machine.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <random>

#include "base/file.h"
#include "base/json.h"
#include "base/os_handles.h"
#include "companion/lan_protocol.h"
#include "pairing/manager.h"
#include "relay.h"
#include "soak.h"
#include "soak_programs.h"

namespace velon::soak {

using namespace std::chrono_literals;

namespace {

struct FloodCounts {
  std::atomic<long> scans{0}, scanAnswers{0}, datagrams{0}, pairingRequests{0}, pairingAnswers{0}, silent{0},
      refused{0};
};

sockaddr_in loopback(std::uint8_t last, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl((127u << 24) | last);
  return a;
}

// A socket bound to 127.0.0.source; invalid when it cannot be made.
UniqueFd socketFrom(int type, std::uint8_t source) {
  UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  sockaddr_in from = loopback(source, 0);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return UniqueFd();
  timeval limit{.tv_sec = 2, .tv_usec = 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

// Connects from source, sends the request (when any) and reads the answer until the other end
// closes or 2 s pass; whether any answer came.
bool askTcp(std::uint8_t source, std::uint16_t port, const std::string& request, std::atomic<long>& refused) {
  UniqueFd fd = socketFrom(SOCK_STREAM, source);
  sockaddr_in to = loopback(1, port);
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ++refused;
    return false;
  }
  if (!request.empty()) (void)::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
  char buffer[2048];
  bool answered = false;
  while (::recv(fd.get(), buffer, sizeof buffer, 0) > 0) answered = true;
  return answered;
}

void scanFlood(std::uint8_t source, const std::atomic<bool>& stop, FloodCounts& counts) {
  std::mt19937 random(source);
  const std::string requests[] = {"{\"Request\":1}", "{\"Request\":", "[1,2,3]", std::string(1500, 'x'), ""};
  while (!stop) {
    ++counts.scans;
    if (askTcp(source, companion::kPort, requests[random() % std::size(requests)], counts.refused)) ++counts.scanAnswers;
  }
}

// At `perSecond`, in bursts of a hundred: an unpaced sender on this machine would only show
// how the flood's own threads starve everything else of its two cores.
void datagramFlood(std::uint8_t source, long perSecond, const std::atomic<bool>& stop, FloodCounts& counts) {
  std::mt19937 random(source * 7u);
  UniqueFd fd = socketFrom(SOCK_DGRAM, source);
  if (!fd) return;
  sockaddr_in to = loopback(1, companion::kPort);
  const std::string datagrams[] = {
      companion::encodePowerCommand({.macAddress = "02:00:5E:10:00:01", .command = companion::Command::Shutdown}),
      companion::encodePowerCommand({.macAddress = "02:00:5E:10:00:02", .command = companion::Command::Lock}),
      "{\"MacAddress\":", std::string(companion::kDatagramLimit + 100, 'y'), std::string("\x00\x01\x02", 3)};
  const auto burstEvery = std::chrono::microseconds(100'000'000 / std::max(perSecond, 1L));
  for (auto next = Clock::now(); !stop; next += burstEvery) {
    for (int i = 0; i < 100; ++i) {
      const std::string& d = datagrams[random() % std::size(datagrams)];
      if (::sendto(fd.get(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0) {
        ++counts.datagrams;
      }
    }
    std::this_thread::sleep_until(next);
  }
}

void pairingFlood(std::uint8_t source, const std::atomic<bool>& stop, FloodCounts& counts) {
  std::mt19937 random(source * 13u);
  const std::string body = R"({"publicKey":"nodekey:00","name":"flood","proof":"AAAA"})";
  const std::string requests[] = {
      "POST /pair HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
      "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "POST /pair HTTP/1.1\r\nContent-Length: 99999\r\n\r\n{",
      "\x16\x03\x01garbage\r\n\r\n"};
  while (!stop) {
    if (random() % 8 == 0) {
      // A connection that sends nothing: held until the server's read limit ends it.
      ++counts.silent;
      (void)askTcp(source, pairing::kPort, "", counts.refused);
      continue;
    }
    ++counts.pairingRequests;
    if (askTcp(source, pairing::kPort, requests[random() % std::size(requests)], counts.refused)) {
      ++counts.pairingAnswers;
    }
  }
}

struct PhoneFigures {
  long right = 0, capped = 0, late = 0, wrong = 0, lost = 0;
  double perSecond = 0;
  std::string example;
};

// A phone started afresh for each phase: one connection per command leaves an entry in the
// closing state behind in its tunnel stack each time, and a phase at full speed stays within
// the stack's table (4096) only for a few seconds.
PhoneFigures phoneFor(const tunnelnet::NodePrivateKey& key, const std::string& address, const std::string& name,
                      std::chrono::seconds duration) {
  auto client = must(phone::TunnelClient::start(Context::background(), {.key = key, .bridgeAddress = address}),
                     "start phone endpoint");
  if (Checked first = exchange(*client, freshInfo(30s), Kind::Fresh, name); first.outcome != Outcome::Right) {
    die("first exchange of a phase", first.why);
  }
  PhoneFigures f;
  auto started = Clock::now();
  while (Clock::now() - started < duration) {
    Checked c = exchange(*client, freshInfo(1s), Kind::Fresh, name);
    if (c.outcome == Outcome::Right) {
      ++f.right;
      continue;
    }
    // One phone on loopback outruns the bound on its unexpired commands (1024, each valid for
    // at least a second): refused as the bound says, not a wrong answer.
    if (c.outcome == Outcome::Wrong && c.why.find("too many commands from this phone") != std::string::npos) {
      ++f.capped;
      continue;
    }
    // Valid for a second only (to stay within that bound), a command held up longer is refused
    // as expired: right by the rules, and a sign of the delay.
    if (c.outcome == Outcome::Wrong && c.why.find("\"code\":\"expired\"") != std::string::npos) {
      ++f.late;
      continue;
    }
    ++(c.outcome == Outcome::Wrong ? f.wrong : f.lost);
    if (f.example.empty()) f.example = c.why;
  }
  f.perSecond = static_cast<double>(f.right) / seconds(Clock::now() - started);
  return f;
}

void print(const char* when, const PhoneFigures& f) {
  std::printf("flood: phone %s: %.0f commands/s answered (%ld answered right, %ld refused at the phone's bound of "
              "unexpired commands, %ld refused as expired after more than a second on the way, %ld wrong, %ld "
              "lost)%s%s\n",
              when, f.perSecond, f.right, f.capped, f.late, f.wrong, f.lost, f.example.empty() ? "" : "; e.g. ",
              f.example.c_str());
}

}  // namespace

int floodProgram(const std::vector<std::string>& args) {
  std::int64_t durationSeconds = 4, sources = 8, threadsPerKind = 2, datagramRate = 20'000;
  FlagSet flags("bench_soak flood", std::cerr);
  flags.addInt("seconds", &durationSeconds, "length of each phase (alone, then under the flood)");
  flags.addInt("sources", &sources, "flooding hosts, 127.0.0.2 and up");
  flags.addInt("threads", &threadsPerKind, "threads per kind of flood and host");
  flags.addInt("datagrams", &datagramRate, "datagrams per second from all hosts together");
  parseOrExit(flags, args);
  if (sources < 1 || sources > 200) die("--sources", "1 to 200");

  TempDir dir("velon-soak-flood-");
  testrelay::RelayOptions relayOptions;
  auto relay = must(testrelay::Relay::start(relayOptions), "start test relay");
  const std::string regionFile = writeRegionFile(*relay, dir.path());
  const std::string bridgeDir = (dir.path() / "bridge").string();
  const std::string name = "Soak PC";
  auto keys = pairAhead(bridgeDir, name, 1);
  BridgeProcess bridge({.configDir = bridgeDir, .regionFile = regionFile, .features = "network-scan,remote-bridge"});
  const std::string address = waitForAddress(bridgeDir, bridge, 30s);

  const auto duration = std::chrono::seconds(durationSeconds);
  PhoneFigures alone = phoneFor(keys[0], address, name, duration);
  const ProcessFigures before = figuresOf(bridge.pid());

  FloodCounts counts;
  std::atomic<bool> stop{false};
  PhoneFigures flooded;
  {
    std::vector<std::jthread> flood;
    for (int s = 0; s < sources; ++s) {
      auto source = static_cast<std::uint8_t>(2 + s);
      for (int t = 0; t < threadsPerKind; ++t) {
        flood.emplace_back([&, source] { scanFlood(source, stop, counts); });
        flood.emplace_back([&, source] {
          datagramFlood(source, static_cast<long>(datagramRate / (sources * threadsPerKind)), stop, counts);
        });
        flood.emplace_back([&, source] { pairingFlood(source, stop, counts); });
      }
    }
    flooded = phoneFor(keys[0], address, name, duration);
    stop = true;
  }
  const ProcessFigures after = figuresOf(bridge.pid());
  PhoneFigures afterwards = phoneFor(keys[0], address, name, 2s);

  print("alone", alone);
  print("under the flood", flooded);
  print("after the flood", afterwards);
  std::printf("flood: from %ld hosts in %.0f s: %ld scan connections (%ld answered), %ld datagrams, %ld pairing "
              "requests (%ld answered), %ld silent pairing connections, %ld connections refused\n",
              static_cast<long>(sources), seconds(duration), counts.scans.load(), counts.scanAnswers.load(),
              counts.datagrams.load(), counts.pairingRequests.load(), counts.pairingAnswers.load(),
              counts.silent.load(), counts.refused.load());
  std::printf("flood: bridge processor time under the flood %.1f s; bridge %s\n", after.cpuSeconds - before.cpuSeconds,
              change(before, after).c_str());
  if (!bridge.running()) die("flood", "the bridge ended; its log:\n" + bridge.lastLines());
  relay->stop();
  const bool right = alone.wrong + alone.lost + flooded.wrong + flooded.lost + afterwards.wrong + afterwards.lost == 0;
  return right && afterwards.right > 0 ? 0 : 1;
}

}  // namespace velon::soak
