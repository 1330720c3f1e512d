#include "core/send_queue.h"

#include <algorithm>

namespace velon::relay {

void SendQueue::push(std::vector<std::uint8_t> frame, bool droppable) {
  bytes_ += frame.size();
  cost_ += queuedCost(frame.size());
  if (!droppable) noticeCost_ += queuedCost(frame.size());
  frames_.push_back({std::move(frame), droppable});
}

std::size_t SendQueue::peek(std::span<std::span<const std::uint8_t>> out) const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < frames_.size() && n < out.size(); ++i) {
    std::span<const std::uint8_t> whole(frames_[i].bytes);
    out[n++] = i == 0 ? whole.subspan(frontOffset_) : whole;
  }
  return n;
}

SendQueue::Freed SendQueue::consume(std::size_t n) {
  n = std::min(n, bytes_);
  bytes_ -= n;
  Freed freed;
  while (n > 0) {
    std::size_t size = frames_.front().bytes.size();
    std::size_t left = size - frontOffset_;
    if (n < left) {
      frontOffset_ += n;
      break;
    }
    n -= left;
    if (!frames_.front().droppable) noticeCost_ -= queuedCost(size);
    frames_.pop_front();
    frontOffset_ = 0;
    ++freed.frames;
    freed.cost += queuedCost(size);
  }
  cost_ -= freed.cost;
  return freed;
}

SendQueue::Freed SendQueue::trim(std::size_t target) {
  Freed freed;
  // Newest first; the frame being written stays whole, and so does every notice.
  for (std::size_t i = frames_.size(); i > 0 && cost_ > target; --i) {
    std::size_t at = i - 1;
    if (!frames_[at].droppable || (at == 0 && frontOffset_ > 0)) continue;
    std::size_t size = frames_[at].bytes.size();
    bytes_ -= size - (at == 0 ? frontOffset_ : 0);
    cost_ -= queuedCost(size);
    freed.cost += queuedCost(size);
    ++freed.frames;
    frames_.erase(frames_.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return freed;
}

SendQueue::Freed SendQueue::clear() {
  Freed freed{frames_.size(), cost_};
  frames_.clear();
  frontOffset_ = bytes_ = cost_ = noticeCost_ = 0;
  return freed;
}

}  // namespace velon::relay
