/*
 * Pushes generated byte sequences through a ByteQueue and compares what comes out with what went
 * in. One pass interleaves append and read over more than three blocks, one peeks with copyOut,
 * and one covers the empty and cleared states. pattern supplies the data, so a lost or shifted
 * byte shows up as a mismatch.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "tunnelnet/netstack/byte_queue.h"

namespace velon::tunnelnet::netstack {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes pattern(std::size_t n, std::size_t from = 0) {
  Bytes b(n);
  // The division breaks the 256-byte period of the multiplication: index 0 gives 0, while index
  // 256 gives 7936 + 1, which is 1 as a byte.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((from + i) * 31 + (from + i) / 251);
  return b;
}

TEST(ByteQueue, KeepsOrderAcrossBlocksWhileReadingAndConsuming) {
  ByteQueue q;
  constexpr std::size_t kTotal = ByteQueue::kBlockSize * 3 + 123;
  Bytes all = pattern(kTotal);
  // Appends and reads of sizes that never line up with the blocks.
  std::size_t appended = 0;
  std::size_t taken = 0;
  Bytes got;
  std::size_t step = 1;
  while (taken < kTotal) {
    // Step 1 appends 998 bytes and asks for 1238, a short read. Once everything is appended, add
    // is 0 and the loop only drains.
    std::size_t add = std::min(kTotal - appended, step * 997 % 20000 + 1);
    q.append(std::span<const std::uint8_t>(all).subspan(appended, add));
    appended += add;
    Bytes out(step * 1237 % 15000 + 1);
    std::size_t n = q.read(out);
    got.insert(got.end(), out.begin(), out.begin() + static_cast<long>(n));
    taken += n;
    EXPECT_EQ(q.size(), appended - taken);
    ++step;
  }
  EXPECT_EQ(got, all);
  EXPECT_TRUE(q.empty());
}

TEST(ByteQueue, CopiesFromAnyOffsetWithoutConsuming) {
  ByteQueue q;
  Bytes all = pattern(ByteQueue::kBlockSize * 2 + 50);
  q.append(all);
  q.consume(100);
  // With 100 bytes consumed, offset kBlockSize - 101 starts at byte kBlockSize - 1 of the input,
  // so its ten bytes cross a block size multiple. The last offset yields the final ten bytes.
  for (std::size_t offset : {std::size_t{0}, std::size_t{1}, ByteQueue::kBlockSize - 101,
                             ByteQueue::kBlockSize - 100, ByteQueue::kBlockSize * 2 - 60}) {
    Bytes out(10);
    q.copyOut(offset, out);
    EXPECT_EQ(out, Bytes(all.begin() + 100 + static_cast<long>(offset),
                         all.begin() + 110 + static_cast<long>(offset)))
        << offset;
  }
  EXPECT_EQ(q.size(), all.size() - 100);
}

TEST(ByteQueue, ConsumeBeyondSizeEmptiesAndClearFrees) {
  ByteQueue q;
  q.append(pattern(10));
  q.consume(1000);
  EXPECT_TRUE(q.empty());
  // The queue must still work after being over-consumed.
  q.append(pattern(5, 7));
  Bytes out(5);
  EXPECT_EQ(q.read(out), 5u);
  EXPECT_EQ(out, pattern(5, 7));
  q.append(pattern(3));
  q.clear();
  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ(q.read(out), 0u);
}

}  // namespace
}  // namespace velon::tunnelnet::netstack
