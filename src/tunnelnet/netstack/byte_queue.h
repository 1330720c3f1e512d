#pragma once
// A FIFO of bytes kept in fixed-size blocks: appends at the back, reads and drops at the front,
// and copies out of any offset without moving data. Used for the send and receive buffers.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>

namespace velon::tunnelnet::netstack {

class ByteQueue {
 public:
  static constexpr std::size_t kBlockSize = 16 * 1024;

  ByteQueue() = default;
  ByteQueue(ByteQueue&&) noexcept = default;
  ByteQueue& operator=(ByteQueue&&) noexcept = default;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void append(std::span<const std::uint8_t> data);
  // Copies out.size() bytes starting offset bytes from the front; the range must be inside.
  void copyOut(std::size_t offset, std::span<std::uint8_t> out) const;
  // Drops n bytes (at most size()) from the front.
  void consume(std::size_t n);
  // Moves up to out.size() bytes from the front into out; returns how many.
  std::size_t read(std::span<std::uint8_t> out);
  // Drops everything and frees the blocks.
  void clear();

 private:
  using Block = std::unique_ptr<std::uint8_t[]>;
  std::deque<Block> blocks_;
  Block spare_;               // one block kept back so that steady traffic does not allocate
  std::size_t head_ = 0;      // offset of the first byte in blocks_.front()
  std::size_t size_ = 0;
};

}  // namespace velon::tunnelnet::netstack
