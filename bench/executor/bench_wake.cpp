// Prints the time from Execute being called with a "wake" command to its datagrams having left
// the socket (Execute returns right after the last send). Sends real broadcasts, so it refuses
// to run outside a private network namespace. Run it as:
//   unshare --net --mount -- bash -c 'ip link set lo up;
//     ip link add vlb0 type veth peer name vlb1; ip link set vlb1 up;
//     ip addr add 10.213.50.1/24 brd + dev vlb0; ip link set vlb0 up;
//     ip route add 255.255.255.255/32 dev vlb0;
//     VELON_TEST_NETNS=1 build/linux/bench/executor/bench_executor'
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "executor/executor.h"

using namespace std::chrono;

namespace {

void measure(const char* label, const velon::executor::Executor& executor, const std::string& address) {
  velon::protocol::Command c;
  c.action = "wake";
  c.target.address = address;
  c.target.macAddress = "02:00:5e:50:00:02";
  std::vector<double> micros;
  for (int i = 0; i < 2000; ++i) {
    auto start = steady_clock::now();
    auto result = executor.Execute(c);
    auto elapsed = steady_clock::now() - start;
    if (!result) {
      std::fprintf(stderr, "wake failed: %s\n", result.error().text().c_str());
      std::exit(1);
    }
    if (i >= 100) micros.push_back(duration<double, std::micro>(elapsed).count());
  }
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))]; };
  std::printf("%s: median %.1f us, p90 %.1f us, p99 %.1f us, max %.1f us (%zu runs)\n", label, at(0.5), at(0.9),
              at(0.99), micros.back(), micros.size());
}

}  // namespace

int main() {
  const char* ns = std::getenv("VELON_TEST_NETNS");
  if (ns == nullptr || std::string(ns) != "1") {
    std::fprintf(stderr, "sends broadcasts: run it inside a private network namespace (see the top of %s)\n",
                 __FILE__);
    return 2;
  }
  velon::executor::Executor executor;
  measure("wake 10.213.50.2 (unicast, directed and limited broadcast)", executor, "10.213.50.2");
  measure("wake without address (local broadcasts and limited broadcast)", executor, "");
}
