#include "core/hub.h"

#include <algorithm>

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

std::size_t Hub::leaseChunk() const {
  // Small against the budget, so that the chunks the leases hold unused never matter.
  std::lock_guard lock(mutex_);
  std::size_t shards = std::max<std::size_t>(1, loginThreads_ + forwardingThreads_);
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
    if (!shard->forwards()) continue;
    std::uint64_t clients = shard->metrics().clients.get();
    all += clients;
    ++forwarding;
    if (shard->index() == to) target = clients;
    if (shard->index() == from) source = clients;
  }
  if (forwarding == 0) return false;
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
      if (seconds > 0) {
        out.tlsHandshakesPerSecond = static_cast<double>(last.handshakes - first.handshakes) / seconds;
        out.loginsPerSecond = static_cast<double>(last.logins - first.logins) / seconds;
      }
    }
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
  samples_.push_back(sample);
  while (samples_.size() > 2 && now - samples_[1].at >= kRateWindow) samples_.pop_front();
}

}  // namespace velon::relay
