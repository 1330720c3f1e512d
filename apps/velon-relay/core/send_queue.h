#pragma once
// The frames waiting to be written to one client. Packets from other clients are dropped when
// the queue is at its byte limit, so a slow reader never holds up the relay or the senders;
// the relay's own frames (login, keepalive, notices) always fit.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace velon::relay {

class SendQueue {
 public:
  explicit SendQueue(std::size_t limitBytes) : limit_(limitBytes) {}

  // Queues one frame. droppable: refused (false) when it would pass the limit.
  bool push(std::vector<std::uint8_t> frame, bool droppable);

  bool empty() const { return frames_.empty(); }
  std::size_t bytes() const { return bytes_; }
  std::size_t frames() const { return frames_.size(); }

  // Up to `max` spans of the unwritten bytes, in order.
  std::size_t peek(std::span<std::span<const std::uint8_t>> out) const;
  // Marks n bytes as written. Returns how many whole frames left the queue.
  std::size_t consume(std::size_t n);

 private:
  std::size_t limit_;
  std::deque<std::vector<std::uint8_t>> frames_;
  std::size_t frontOffset_ = 0;  // written bytes of frames_.front()
  std::size_t bytes_ = 0;        // unwritten bytes of every frame
};

}  // namespace velon::relay
