/*
 * Keeps frames in order until they are written: peek() offers the unwritten bytes and consume()
 * removes as many as were accepted.
 */
#include "core/send_queue.h"

#include <algorithm>

namespace velon::relay {

bool SendQueue::push(std::vector<std::uint8_t> frame, bool droppable) {
  // With 900 bytes waiting and a limit of 1000, a droppable frame of 100 still fits and one of 101
  // is refused.
  if (droppable && bytes_ + frame.size() > limit_) return false;
  bytes_ += frame.size();
  frames_.push_back(std::move(frame));
  return true;
}

std::size_t SendQueue::peek(std::span<std::span<const std::uint8_t>> out) const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < frames_.size() && n < out.size(); ++i) {
    std::span<const std::uint8_t> whole(frames_[i]);
    out[n++] = i == 0 ? whole.subspan(frontOffset_) : whole;
  }
  return n;
}

std::size_t SendQueue::consume(std::size_t n) {
  // The cap keeps the loop from reaching front() on an empty deque. For frames of 10 and 20 bytes,
  // n = 15 removes the first, leaves frontOffset_ at 5 in the second and returns 1.
  n = std::min(n, bytes_);
  bytes_ -= n;
  std::size_t done = 0;
  while (n > 0) {
    std::size_t left = frames_.front().size() - frontOffset_;
    if (n < left) {
      frontOffset_ += n;
      break;
    }
    n -= left;
    frames_.pop_front();
    frontOffset_ = 0;
    ++done;
  }
  return done;
}

}  // namespace velon::relay
