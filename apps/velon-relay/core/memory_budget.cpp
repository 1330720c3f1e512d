#include "core/memory_budget.h"

#include <algorithm>

namespace velon::relay {

namespace {
// Below this a queue cap does not shrink: a client that reads keeps getting packets of the
// usual tunnel size, and ten thousand such queues still fit a small budget.
constexpr std::size_t kQueueCapFloor = 16 * 1024;
}  // namespace

bool MemoryBudget::tryReserve(std::size_t bytes) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit_ || used > limit_ - bytes) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

std::size_t MemoryBudget::queueCap(std::size_t ownCap) const {
  std::size_t used = this->used();
  std::size_t half = limit_ / 2;
  if (used <= half) return ownCap;
  std::size_t left = used >= limit_ ? 0 : limit_ - used;
  // ownCap * left / (limit - half), without overflow for large caps.
  double share = static_cast<double>(left) / static_cast<double>(limit_ - half);
  auto shrunk = static_cast<std::size_t>(static_cast<double>(ownCap) * share);
  return std::min(ownCap, std::max(shrunk, std::min(ownCap, kQueueCapFloor)));
}

bool MemoryLease::charge(std::size_t bytes) {
  if (held_ >= bytes) {
    held_ -= bytes;
    return true;
  }
  std::size_t need = bytes - held_;
  std::size_t reserved = std::max(need, chunk_);
  if (budget_.tryReserve(reserved)) {
    held_ = held_ + reserved - bytes;
    return true;
  }
  if (need < chunk_ && budget_.tryReserve(need)) {
    held_ = 0;
    return true;
  }
  return false;
}

void MemoryLease::chargeAlways(std::size_t bytes) {
  if (held_ >= bytes) {
    held_ -= bytes;
    return;
  }
  budget_.reserve(bytes - held_);
  held_ = 0;
}

void MemoryLease::release(std::size_t bytes) {
  held_ += bytes;
  // Keep one chunk for the next charges; the rest goes back for the other threads.
  if (held_ > 2 * chunk_) {
    budget_.unreserve(held_ - chunk_);
    held_ = chunk_;
  }
}

}  // namespace velon::relay
