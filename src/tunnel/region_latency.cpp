/*
 * Looks for a relay region that beats the current one by more than a fixed margin. Worker threads
 * share an index counter, measure each region through regionLatency and append to one list under a
 * mutex. That list is read only after the workers have been joined, and then compared in arrival
 * order.
 */
#include "tunnel/region_latency.h"

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace velon::tunnel {

namespace {

struct Measured {
  const derp::Region* region = nullptr;
  std::optional<std::chrono::nanoseconds> latency;
};

// Truncates for the log: 1.9 ms gives 1.
long long wholeMilliseconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

std::optional<std::chrono::nanoseconds> measureRelay(const Context& ctx, const derp::Node& node) {
  return tunnelnet::measureRelayNode(ctx, node);
}

std::optional<std::chrono::nanoseconds> regionLatency(const Context& ctx, const derp::Region& region,
                                                      const RelayProbe& probe) {
  std::optional<std::chrono::nanoseconds> best;
  for (const auto& node : region.Nodes) {
    auto latency = probe(ctx, node);
    // A node without an answer is skipped, so 40 ms, none and 25 ms give 25 ms; the result is
    // empty only when no node answers.
    if (latency && (!best || *latency < *best)) best = latency;
  }
  return best;
}

std::optional<derp::Region> fasterRegion(const Context& ctx, const derp::RelayList& list,
                                         const derp::Region& current, const RelayProbe& probe,
                                         const Logger& logger) {
  std::vector<const derp::Region*> regions;
  for (const auto& [id, region] : list.Regions) regions.push_back(&region);

  // Results in the order they arrive: among equally fast regions the first to answer wins.
  std::vector<Measured> arrived;
  {
    std::mutex mu;
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      // The atomic increment hands each index to one worker, which takes another when done.
      for (std::size_t i = next++; i < regions.size(); i = next++) {
        Measured m{regions[i], regionLatency(ctx, *regions[i], probe)};
        std::lock_guard lock(mu);
        arrived.push_back(m);
      }
    };
    // Declared after mu, next and work, so the jthreads are destroyed, and thereby joined, while
    // those still exist.
    std::vector<std::jthread> workers;
    std::size_t wanted = std::min(regions.size(), kMaxRegionsMeasuredAtOnce);
    for (std::size_t i = 0; i < wanted; ++i) {
      try {
        workers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // the workers already running take the rest
      }
    }
    if (workers.empty()) work();  // no thread to be had: measure here, one after the other
  }

  std::optional<std::chrono::nanoseconds> currentLatency;
  const Measured* best = nullptr;
  for (const auto& m : arrived) {
    if (!m.latency) continue;
    if (m.region->RegionID == current.RegionID) {
      // The current region is kept out of the contest and serves only as the yardstick.
      currentLatency = m.latency;
    } else if (best == nullptr || *m.latency < *best->latency) {
      best = &m;
    }
  }
  // Without a usable time for the current region there is nothing to compare with; zero counts as
  // unusable.
  if (!currentLatency || currentLatency->count() == 0 || best == nullptr) return std::nullopt;
  // A lead of exactly kFasterMargin is not enough.
  if (*best->latency + kFasterMargin >= *currentLatency) return std::nullopt;
  logger.info("a faster relay region is available", {{"from", current.RegionCode},
                                                     {"to", best->region->RegionCode},
                                                     {"fromMs", wholeMilliseconds(*currentLatency)},
                                                     {"toMs", wholeMilliseconds(*best->latency)}});
  return *best->region;
}

}  // namespace velon::tunnel
