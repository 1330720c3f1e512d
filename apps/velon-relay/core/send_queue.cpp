/*
 * Keeps frames in a ring that grows on push and is released when the last frame leaves. Bytes,
 * cost and notice cost are adjusted with each change. Written bytes leave the byte count at once,
 * but a frame's cost stays until its last byte is written.
 */
#include "core/send_queue.h"

#include <algorithm>
#include <utility>

namespace velon::relay {

void SendQueue::push(std::vector<std::uint8_t> frame, bool droppable) {
  bytes_ += frame.size();
  cost_ += queuedCost(frame.size());
  if (!droppable) noticeCost_ += queuedCost(frame.size());
  // Grows from 0 to 4 and then doubles. Entries are copied out in queue order, so the head returns
  // to 0; at() needs a ring that isn't empty.
  if (count_ == ring_.size()) {
    std::vector<Entry> larger(std::max<std::size_t>(4, 2 * ring_.size()));
    for (std::size_t i = 0; i < count_; ++i) larger[i] = std::move(at(i));
    ring_ = std::move(larger);
    head_ = 0;
  }
  at(count_++) = {std::move(frame), droppable};
}

void SendQueue::popFront() {
  at(0) = {};
  head_ = (head_ + 1) % ring_.size();
  if (--count_ == 0) {
    ring_ = {};
    head_ = 0;
  }
}

void SendQueue::eraseAt(std::size_t i) {
  for (; i + 1 < count_; ++i) at(i) = std::move(at(i + 1));
  at(count_ - 1) = {};
  if (--count_ == 0) {
    ring_ = {};
    head_ = 0;
  }
}

std::size_t SendQueue::peek(std::span<std::span<const std::uint8_t>> out) const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < count_ && n < out.size(); ++i) {
    std::span<const std::uint8_t> whole(at(i).bytes);
    out[n++] = i == 0 ? whole.subspan(frontOffset_) : whole;
  }
  return n;
}

SendQueue::Freed SendQueue::consume(std::size_t n) {
  n = std::min(n, bytes_);
  bytes_ -= n;
  Freed freed;
  // With frames of 100 and 50 bytes and 30 of the first written, consuming 90 frees the first (70
  // left) and sets the offset to 20 in the second.
  while (n > 0) {
    std::size_t size = at(0).bytes.size();
    std::size_t left = size - frontOffset_;
    if (n < left) {
      frontOffset_ += n;
      break;
    }
    n -= left;
    if (!at(0).droppable) noticeCost_ -= queuedCost(size);
    popFront();
    frontOffset_ = 0;
    ++freed.frames;
    freed.cost += queuedCost(size);
  }
  cost_ -= freed.cost;
  return freed;
}

// May end above target when only notices and a partly written front remain. Going from the back,
// an erase shifts only entries already passed, so lower indexes stay valid.
SendQueue::Freed SendQueue::trim(std::size_t target) {
  Freed freed;
  // Newest first; the frame being written stays whole, and so does every notice.
  for (std::size_t i = count_; i > 0 && cost_ > target; --i) {
    std::size_t index = i - 1;
    if (!at(index).droppable || (index == 0 && frontOffset_ > 0)) continue;
    std::size_t size = at(index).bytes.size();
    bytes_ -= size;
    cost_ -= queuedCost(size);
    freed.cost += queuedCost(size);
    ++freed.frames;
    eraseAt(index);
  }
  return freed;
}

SendQueue::Freed SendQueue::clear() {
  Freed freed{count_, cost_};
  ring_ = {};
  head_ = count_ = 0;
  frontOffset_ = bytes_ = cost_ = noticeCost_ = 0;
  return freed;
}

}  // namespace velon::relay
