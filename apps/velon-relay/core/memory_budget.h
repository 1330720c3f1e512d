#pragma once
// The memory budget of every send queue together, at the frames' real cost. Each of the
// relay's threads takes its share in chunks through a lease, so that the shared counter is
// touched once per chunk, not once per packet, and all the leases together never hold more
// than the budget.
//
// Under pressure a queue may hold less than its own cap: above half the budget the cap shrinks
// with what is left, so the clients with the largest queues lose packets first while a client
// with a short queue still gets its packets; above seven eighths the threads trim the queues
// that are longer than that cap.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace velon::relay {

class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t limitBytes) : limit_(limitBytes) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  std::size_t limit() const { return limit_; }
  // Reserved by the leases: queued, in hand-over between threads, or held in a lease's chunk.
  std::size_t used() const { return used_.load(std::memory_order_relaxed); }

  bool tryReserve(std::size_t bytes);
  // For the relay's own notices, which always fit (a few bytes per connection).
  void reserve(std::size_t bytes) { used_.fetch_add(bytes, std::memory_order_relaxed); }
  void unreserve(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

  // What one queue may hold now: its own cap, shrunk under pressure (never below a floor that
  // keeps a client that reads moving).
  std::size_t queueCap(std::size_t ownCap) const;
  // The budget is nearly spent: the queues are to be trimmed to queueCap.
  bool nearlySpent() const { return used() > limit_ - limit_ / 8; }

  // A thread could not reserve: every thread trims on its next round.
  void askToTrim() { trimRequests_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t trimRequests() const { return trimRequests_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
  std::atomic<std::uint64_t> trimRequests_{0};
};

// One thread's share of the budget.
class MemoryLease {
 public:
  // chunk: how much the lease takes from the budget at a time (0: exactly what is charged).
  MemoryLease(MemoryBudget& budget, std::size_t chunk) : budget_(budget), chunk_(chunk) {}
  ~MemoryLease() { budget_.unreserve(held_); }
  MemoryLease(const MemoryLease&) = delete;
  MemoryLease& operator=(const MemoryLease&) = delete;

  MemoryBudget& budget() { return budget_; }
  // False when the budget is spent (nothing is charged then).
  bool charge(std::size_t bytes);
  void chargeAlways(std::size_t bytes);
  // Bytes charged here or on another thread's lease (a packet handed between threads).
  void release(std::size_t bytes);

 private:
  MemoryBudget& budget_;
  const std::size_t chunk_;
  std::size_t held_ = 0;  // reserved from the budget and not charged yet
};

}  // namespace velon::relay
