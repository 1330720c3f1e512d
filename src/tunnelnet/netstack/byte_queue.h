#pragma once
// A FIFO of bytes kept in fixed-size blocks: appends at the back, reads and drops at the front,
// and copies out of any offset without moving data. Used for the send and receive buffers.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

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
  // Keeps what is queued but frees the block kept back for more, and every block once empty: a
  // queue that will take no more data (a connection in TIME-WAIT) holds only its bytes.
  void shrinkToFit();

 private:
  using Block = std::unique_ptr<std::uint8_t[]>;
  // A vector, not a deque: an empty one holds no memory (a deque holds a map and a node), and
  // a queue spans a few blocks at most, so dropping the front one moves a few pointers.
  std::vector<Block> blocks_;
  Block spare_;               // one block kept back so that steady traffic does not allocate
  std::size_t head_ = 0;      // offset of the first byte in blocks_.front()
  std::size_t size_ = 0;
};

}  // namespace velon::tunnelnet::netstack
