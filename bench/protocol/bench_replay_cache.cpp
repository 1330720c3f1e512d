// Prints what ReplayCache::Validate costs per accepted command when the cache holds a steady
// number of live entries: every command expires 120 s after it is issued and the clock moves on
// by 120 s / N per command, so that each call sweeps about one expired entry and adds one. The
// commands come from sixteen phones in turn, each well below its bound.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "protocol/replay_cache.h"

using namespace std::chrono;
using velon::protocol::Command;
using velon::protocol::ReplayCache;

namespace {

constexpr int kPhones = 16;

double nanosecondsPerCommand(std::size_t live, int rounds) {
  ReplayCache cache;
  const nanoseconds step = duration_cast<nanoseconds>(seconds(120)) / static_cast<long>(live);
  velon::Time now = velon::Time::fromUnix(1'797'000'000);  // December 2026
  Command c;
  c.version = 2;
  c.action = "wake";
  std::vector<std::string> phones;
  for (int p = 0; p < kPhones; ++p) phones.push_back("nodekey:" + std::string(62, 'a') + std::to_string(10 + p));
  std::vector<std::string> ids;
  const int total = static_cast<int>(live) * 2 + rounds;
  ids.reserve(static_cast<std::size_t>(total));
  for (int i = 0; i < total; ++i) ids.push_back("4f1c2a9e-" + std::to_string(i));

  auto validate = [&](int i) {
    c.id = ids[static_cast<std::size_t>(i)];
    c.issuedAt = now;
    c.expiresAt = now + seconds(120);
    if (!cache.Validate(now, c, phones[static_cast<std::size_t>(i % kPhones)])) std::abort();
    now += step;
  };
  int i = 0;
  // Fill up to the steady state first.
  for (; i < static_cast<int>(live) * 2; ++i) validate(i);
  auto start = steady_clock::now();
  for (; i < total; ++i) validate(i);
  auto elapsed = steady_clock::now() - start;
  std::printf("  live entries at the end: %zu\n", cache.size());
  return static_cast<double>(duration_cast<nanoseconds>(elapsed).count()) / rounds;
}

}  // namespace

int main() {
  for (std::size_t live : {std::size_t{100}, std::size_t{10000}}) {
    std::vector<double> runs;
    for (int r = 0; r < 5; ++r) runs.push_back(nanosecondsPerCommand(live, 200000));
    std::sort(runs.begin(), runs.end());
    std::printf("Validate with %zu live entries: median %.0f ns per command (min %.0f, max %.0f)\n", live,
                runs[2], runs[0], runs[4]);
  }
}
