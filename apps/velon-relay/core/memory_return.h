#pragma once
// When to give freed memory back to the system. After a storm of connections has left, the
// allocator keeps the freed memory for reuse and the relay stays at its peak size until it is
// restarted; trimming the heap returns it. Trimming walks the whole heap, so it waits until the
// load has stopped growing for a while, and happens only when the heap holds much free memory.

#include <chrono>
#include <cstddef>

namespace velon::relay {

inline constexpr std::chrono::seconds kMemoryReturnSettle{10};
inline constexpr std::size_t kMemoryReturnMinimumFree = 16 * 1024 * 1024;

class MemoryReturn {
 public:
  using Clock = std::chrono::steady_clock;

  explicit MemoryReturn(Clock::time_point now, Clock::duration settle = kMemoryReturnSettle,
                        std::size_t minimumFree = kMemoryReturnMinimumFree);

  // Called on a schedule with the connections open now and the free memory the heap holds:
  // whether to trim now.
  bool due(Clock::time_point now, std::size_t connections, std::size_t freeHeapBytes);

 private:
  const Clock::duration settle_;
  const std::size_t minimumFree_;
  std::size_t lastConnections_ = 0;
  Clock::time_point lastGrowth_;
  Clock::time_point lastTrim_;
};

}  // namespace velon::relay
