#include "tunnelnet/netstack/byte_queue.h"

#include <algorithm>
#include <cstring>

namespace velon::tunnelnet::netstack {

void ByteQueue::append(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    std::size_t used = (head_ + size_) % kBlockSize;
    // The data ends exactly where the last block does: with head_ 100 and size_ 16284 the sum is
    // 16384, one full block.
    if (used == 0 && head_ + size_ == blocks_.size() * kBlockSize) {
      blocks_.push_back(spare_ ? std::move(spare_) : Block(new std::uint8_t[kBlockSize]));
    }
    std::size_t n = std::min(data.size(), kBlockSize - used);
    std::memcpy(blocks_.back().get() + used, data.data(), n);
    size_ += n;
    data = data.subspan(n);
  }
}

void ByteQueue::copyOut(std::size_t offset, std::span<std::uint8_t> out) const {
  std::size_t position = head_ + offset;
  std::size_t done = 0;
  while (done < out.size()) {
    std::size_t block = position / kBlockSize;
    std::size_t within = position % kBlockSize;
    std::size_t n = std::min(out.size() - done, kBlockSize - within);
    std::memcpy(out.data() + done, blocks_[block].get() + within, n);
    done += n;
    position += n;
  }
}

void ByteQueue::consume(std::size_t n) {
  n = std::min(n, size_);
  size_ -= n;
  head_ += n;
  while (head_ >= kBlockSize || (size_ == 0 && !blocks_.empty())) {
    if (!spare_) spare_ = std::move(blocks_.front());
    blocks_.erase(blocks_.begin());
    head_ = head_ >= kBlockSize ? head_ - kBlockSize : 0;
  }
  if (size_ == 0) head_ = 0;
}

std::size_t ByteQueue::read(std::span<std::uint8_t> out) {
  std::size_t n = std::min(out.size(), size_);
  copyOut(0, out.first(n));
  consume(n);
  return n;
}

void ByteQueue::shrinkToFit() {
  spare_.reset();
  if (size_ == 0) {
    std::vector<Block>().swap(blocks_);
    head_ = 0;
  }
}

void ByteQueue::clear() {
  std::vector<Block>().swap(blocks_);
  spare_.reset();
  head_ = 0;
  size_ = 0;
}

}  // namespace velon::tunnelnet::netstack
