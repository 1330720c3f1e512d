/*
 * Holds the state that the relay's threads share and draws decisions and figures from it. The
 * watcher list has its own lock, mutex_ guards the shard list, thread counts and samples, and the
 * state of each mesh peer is kept in atomics without a lock. Shards are entered with enlist(),
 * after which canTake(), snapshot() and tick() add up their counters. tick() stores the samples
 * from which snapshot() works out rates, so there are none until it has run twice.
 */
#include "core/hub.h"

#include <algorithm>

#include "core/send_queue.h"
#include "core/shard.h"

namespace velon::relay {

namespace {
// The rates are over about this long.
constexpr std::chrono::seconds kRateWindow{10};
}  // namespace

Hub::Hub(RelayIdentity identity, RelayLimits limits, ServedDocuments documents, Clock::time_point now)
    : identity_(std::move(identity)),
      limits_(limits),
      documents_(std::move(documents)),
      budget_(limits.memoryBudgetBytes),
      admission_(limits, now) {}

void Hub::setMesh(MeshSetup mesh) {
  mesh_ = std::move(mesh);
  // One state per peer, at the same index as its name in mesh_.peers. The array is replaced
  // without a lock, which is why no shard may be running yet.
  peerStates_ = std::make_unique<PeerState[]>(mesh_.peers.size());
}

std::size_t Hub::meshBacklogCap() const {
  constexpr std::size_t kReportCost = kQueuedFrameOverhead + 5 + 32 + 1;
  // Room for reports comes on top of the ordinary queue size. With maxClients at 1000 it is 2 *
  // 1064 = 2128 reports, so the extra 64 leaves some room even with a very small client limit.
  return limits_.sendQueueBytes + 2 * (limits_.maxClients + 64) * kReportCost;
}

void Hub::meshLinkUp(std::size_t peer) {
  peerStates_[peer].up.store(true, std::memory_order_relaxed);
  peerStates_[peer].links.fetch_add(1, std::memory_order_relaxed);
}

// The key count is cleared along with the state, while links is left as it is, since it counts
// logins since the start.
void Hub::meshLinkDown(std::size_t peer) {
  peerStates_[peer].up.store(false, std::memory_order_relaxed);
  peerStates_[peer].keys.store(0, std::memory_order_relaxed);
}

std::uint64_t Hub::meshLinks(std::size_t peer) const { return peerStates_[peer].links.load(std::memory_order_relaxed); }

void Hub::meshKeys(std::size_t peer, std::size_t keys) { peerStates_[peer].keys.store(keys, std::memory_order_relaxed); }

void Hub::addWatcher(Location watcher) {
  std::lock_guard lock(watchersMutex_);
  watchers_.push_back(watcher);
  // The count is stored while the lock is held, so two threads changing the list cannot leave a
  // count that belongs to an older list.
  watcherCount_.store(watchers_.size(), std::memory_order_release);
}

void Hub::removeWatcher(Location watcher) {
  std::lock_guard lock(watchersMutex_);
  // Matched by connection alone, so a watcher is found even if its shard differs from the one it
  // registered with.
  std::erase_if(watchers_, [&](const Location& l) { return l.connection == watcher.connection; });
  watcherCount_.store(watchers_.size(), std::memory_order_release);
}

std::vector<Location> Hub::watchers() const {
  // Without a region (most relays) no login pays for the lock. A watcher registers before it
  // reads the directory, and a login writes the directory before it looks here: each login is
  // seen by one of the two (the directory's locks order them), or by both.
  if (watcherCount_.load(std::memory_order_acquire) == 0) return {};
  std::lock_guard lock(watchersMutex_);
  return watchers_;
}

std::size_t Hub::leaseChunk() const {
  // Small against the budget, so that the chunks the leases hold unused never matter.
  std::lock_guard lock(mutex_);
  // At least one, so the division below is valid before setThreads() has been called.
  std::size_t shards = std::max<std::size_t>(1, loginThreads_ + forwardingThreads_);
  // All shards together take at most a 64th of the budget in one round of chunks. With 4 shards, a
  // budget of 32 MiB gives 128 KiB each; a budget of 1 GiB would give 4 MiB and is held to 256
  // KiB.
  return std::min<std::size_t>(256 * 1024, budget_.limit() / (64 * shards));
}

void Hub::setThreads(std::size_t login, std::size_t forwarding) {
  std::lock_guard lock(mutex_);
  loginThreads_ = login;
  forwardingThreads_ = forwarding;
}

void Hub::addHeldBackLogLines(std::size_t n) {
  std::lock_guard lock(mutex_);
  logLinesHeldBack_ += n;
}

void Hub::enlist(Shard& shard) {
  std::lock_guard lock(mutex_);
  // Only the pointer is kept, so a shard must be unlisted before it is destroyed. Readers hold the
  // same lock while they use the list, so unlist() waits for them.
  shards_.push_back(&shard);
}

void Hub::unlist(Shard& shard) {
  std::lock_guard lock(mutex_);
  std::erase(shards_, &shard);
}

bool Hub::canTake(std::uint32_t to, std::uint32_t from) const {
  std::lock_guard lock(mutex_);
  std::uint64_t target = 0, source = 0, all = 0, forwarding = 0;
  for (const Shard* shard : shards_) {
    // Shards that do not forward are left out, or they would lower the average share.
    if (!shard->forwards()) continue;
    std::uint64_t clients = shard->metrics().clients.get();
    all += clients;
    ++forwarding;
    if (shard->index() == to) target = clients;
    if (shard->index() == from) source = clients;
  }
  if (forwarding == 0) return false;
  // The limit is the average, a quarter more, and 16. With 400 clients on 4 shards it is 100 + 25
  // + 16 = 141, so a shard with 140 may take one more. The 16 lets peers gather while there are
  // few clients. Above the limit a move is still allowed from a fuller shard, as it evens out the
  // load.
  return target + 1 <= all / forwarding + all / (4 * forwarding) + 16 || target < source;
}

MetricsSnapshot Hub::snapshot() const {
  MetricsSnapshot out;
  {
    std::lock_guard lock(mutex_);
    out.add(acceptMetrics_);
    for (const Shard* shard : shards_) out.add(shard->metrics());
    out.loginThreads = loginThreads_;
    out.forwardingThreads = forwardingThreads_;
    out.logLinesHeldBack = logLinesHeldBack_;
    if (samples_.size() >= 2) {
      const Sample& first = samples_.front();
      const Sample& last = samples_.back();
      double seconds = std::chrono::duration<double>(last.at - first.at).count();
      // Two samples taken at the same instant would divide by zero.
      if (seconds > 0) {
        out.tlsHandshakesPerSecond = static_cast<double>(last.handshakes - first.handshakes) / seconds;
        out.loginsPerSecond = static_cast<double>(last.logins - first.logins) / seconds;
      }
    }
  }
  out.mesh = mesh_.key.has_value();
  for (std::size_t i = 0; i < mesh_.peers.size(); ++i) {
    out.meshPeers.push_back({mesh_.peers[i], peerStates_[i].up.load(std::memory_order_relaxed),
                             peerStates_[i].keys.load(std::memory_order_relaxed),
                             peerStates_[i].links.load(std::memory_order_relaxed)});
  }
  out.connections = admission_.connections();
  out.memoryBudgetBytes = budget_.limit();
  out.memoryBudgetUsedBytes = budget_.used();
  return out;
}

void Hub::tick(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Sample sample{now, 0, 0};
  for (const Shard* shard : shards_) {
    sample.handshakes += shard->metrics().tlsHandshakes.get();
    sample.logins += shard->metrics().logins.get();
  }
  // The oldest sample goes only when the second oldest is itself 10 seconds old, so the window
  // does not shrink below that once it is filled. With a tick each second, the sample of second 0
  // is dropped at second 11, leaving 1 to 11.
  samples_.push_back(sample);
  while (samples_.size() > 2 && now - samples_[1].at >= kRateWindow) samples_.pop_front();
}

}  // namespace velon::relay
