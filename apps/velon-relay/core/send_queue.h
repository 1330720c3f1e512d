#pragma once
// The frames waiting to be written to one client, with what they really cost in memory (their
// bytes and kQueuedFrameOverhead each). Whether a frame may join is decided by its connection
// (the client's cap, the relay's budget); the queue keeps the count and gives up the frames that
// may be dropped when memory is short.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/limits.h"

namespace velon::relay {

inline constexpr std::size_t queuedCost(std::size_t frameBytes) { return frameBytes + kQueuedFrameOverhead; }

class SendQueue {
 public:
  // droppable: the frame may be given up to make room (packets and answers; not the relay's
  // own notices, nor the frame being written).
  void push(std::vector<std::uint8_t> frame, bool droppable);

  bool empty() const { return count_ == 0; }
  std::size_t bytes() const { return bytes_; }
  std::size_t frames() const { return count_; }
  std::size_t cost() const { return cost_; }
  // Of the frames that always fit (the relay's own notices): what the cap does not cover.
  std::size_t noticeCost() const { return noticeCost_; }

  // Up to out.size() spans of the unwritten bytes, in order.
  std::size_t peek(std::span<std::span<const std::uint8_t>> out) const;

  struct Freed {
    std::size_t frames = 0;
    std::size_t cost = 0;
  };
  // Marks n bytes as written.
  Freed consume(std::size_t n);
  // Gives up droppable frames from the back until the cost is at most target.
  Freed trim(std::size_t target);
  // Everything (the connection is gone).
  Freed clear();

 private:
  struct Entry {
    std::vector<std::uint8_t> bytes;
    bool droppable;
  };
  Entry& at(std::size_t i) { return ring_[(head_ + i) % ring_.size()]; }
  const Entry& at(std::size_t i) const { return ring_[(head_ + i) % ring_.size()]; }
  void popFront();
  void eraseAt(std::size_t i);

  // A ring of entries that holds no memory at all while it is empty: most clients are idle, and
  // a queue container that keeps its blocks costs an idle client more than half a kilobyte.
  std::vector<Entry> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t frontOffset_ = 0;  // written bytes of the front entry
  std::size_t bytes_ = 0;        // unwritten bytes of every frame
  std::size_t cost_ = 0;         // of every frame still queued, written in part or not
  std::size_t noticeCost_ = 0;
};

}  // namespace velon::relay
