/*
 * Drives readCommandLine with an in-memory reader, so the test decides how the input is split and
 * how it ends. The table checks the returned text and how many reads it took; the second test
 * swaps the end of the stream for a timeout and expects that error back.
 */
#include "tunnel/command_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

namespace velon::tunnel {
namespace {

// Hands out the chunks one read at a time (as much of each as the buffer takes), then ends
// with `last`.
struct Script {
  std::deque<std::string> chunks;
  Error last = Error(kEndOfFile);
  std::size_t reads = 0;
  std::size_t largestAsk = 0;

  Result<std::size_t> operator()(std::span<std::uint8_t> buffer) {
    ++reads;
    largestAsk = std::max(largestAsk, buffer.size());
    if (chunks.empty()) return fail(last);
    std::string& front = chunks.front();
    std::size_t n = std::min(front.size(), buffer.size());
    std::copy_n(front.begin(), n, buffer.begin());
    front.erase(0, n);
    if (front.empty()) chunks.pop_front();
    return n;
  }
};

TEST(ReadCommandLine, TakesTheFirstLineAndNothingBeyondTheLimit) {
  std::string big(kMaxCommandBytes, 'a');
  struct Case {
    std::string name;
    std::deque<std::string> chunks;
    std::string want;
    std::size_t reads;
  };
  // The read counts show when reading stops. A stream closed without a line feed costs one read
  // more than its chunks, to see the end: 2 for one chunk, 1 for none. At the limit the count
  // stays at 4, so "more" is not asked for.
  for (const auto& c : std::vector<Case>{
           {"line in one piece, more behind it", {"{}\nnext line\n"}, "{}\n", 1},
           {"line feed in a later piece", {"{\"a\":", "1}\n{"}, "{\"a\":1}\n", 2},
           {"closed without a line feed", {"{\"a\":1}"}, "{\"a\":1}", 2},
           {"closed at once", {}, "", 1},
           {"exactly the limit, no line feed, left open", {big, "more"}, big, 4},
           {"a longer line is cut at the limit", {big + "bc\n"}, big, 4},
       }) {
    SCOPED_TRACE(c.name);
    Script script{c.chunks};
    // Passed by reference so that the reads and largestAsk counted during the call are there for
    // the checks below.
    auto line = readCommandLine(std::ref(script));
    ASSERT_TRUE(line) << line.error().text();
    EXPECT_EQ(*line, c.want);
    EXPECT_EQ(script.reads, c.reads);
    EXPECT_LE(script.largestAsk, kCommandReadBuffer);
  }
}

TEST(ReadCommandLine, ReadErrorsOtherThanTheEndComeBack) {
  Script script{{"{\"version\""}};
  script.last = Error(kTimeout);
  auto line = readCommandLine(std::ref(script));
  ASSERT_FALSE(line);
  EXPECT_TRUE(is(line.error(), kTimeout));
}

}  // namespace
}  // namespace velon::tunnel
