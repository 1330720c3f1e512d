#pragma once
// Test harness: a fake clock, and two stacks wired back to back through a simulated link that
// can lose, duplicate, reorder and delay packets. A thread plays the network: it delivers
// packets when their time comes and, when nothing is due, moves the fake clock straight to
// the next packet or protocol timer, so retransmission and TIME-WAIT take no real time.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <span>
#include <thread>
#include <vector>

#include "tunnelnet/netstack/stack.h"

namespace velon::tunnelnet::netstack::testing {

using Bytes = std::vector<std::uint8_t>;

// The bytes of a text.
inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Reads up to and including a line feed, a byte at a time; a failure ends the text with
// "<error text>".
inline std::string readLine(Connection& conn) {
  std::string line;
  std::uint8_t byte = 0;
  while (line.empty() || line.back() != '\n') {
    auto n = conn.read(std::span<std::uint8_t>(&byte, 1));
    if (!n) return line + "<" + n.error().text() + ">";
    line.push_back(static_cast<char>(byte));
  }
  return line;
}

class FakeClock {
 public:
  static constexpr TimePoint kStart = TimePoint(std::chrono::hours(1000));
  TimePoint now() const { return kStart + std::chrono::nanoseconds(offset_.load()); }
  void advance(Duration d) { offset_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }
  void advanceTo(TimePoint t);
  std::function<TimePoint()> function() { return [this] { return now(); }; }

 private:
  std::atomic<std::int64_t> offset_{0};
};

struct LinkConditions {
  double loss = 0;        // probability that a packet is lost
  double duplicate = 0;   // probability that it arrives twice
  double reorder = 0;     // probability that it is held back behind later packets
  Duration delay = std::chrono::milliseconds(1);
  Duration reorderDelay = std::chrono::milliseconds(3);
  std::uint32_t seed = 1;
};

// Sees every packet entering the link; returns true to drop it.
using LinkFilter = std::function<bool(bool fromA, std::span<const std::uint8_t> packet)>;

class SimNetwork {
 public:
  static constexpr Ipv4Address kAddressA{100, 64, 0, 1};
  static constexpr Ipv4Address kAddressB{100, 64, 0, 2};

  explicit SimNetwork(TcpConfig config = {}, LinkConditions conditions = {});
  ~SimNetwork();

  Stack& a() { return *a_; }
  Stack& b() { return *b_; }
  FakeClock& clock() { return clock_; }
  void setConditions(LinkConditions conditions);
  void setFilter(LinkFilter filter);
  std::uint64_t packetsCarried() const { return carried_.load(); }

 private:
  struct InFlight {
    TimePoint at;
    std::uint64_t order;
    bool toB;
    Bytes packet;
    bool operator<(const InFlight& o) const { return at != o.at ? at < o.at : order < o.order; }
  };

  void send(bool fromA, std::span<const std::uint8_t> packet);
  void loop();

  FakeClock clock_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::multiset<InFlight> inFlight_;
  std::uint64_t order_ = 0;
  LinkConditions conditions_;
  LinkFilter filter_;
  std::mt19937 random_;
  std::atomic<std::uint64_t> carried_{0};
  bool stop_ = false;
  std::unique_ptr<Stack> a_;
  std::unique_ptr<Stack> b_;
  std::thread thread_;
};

// Reads until EOF or an error; returns the bytes and the final error.
struct ReadAll {
  Bytes data;
  std::optional<Error> error;
};
ReadAll readAll(Connection& conn, std::size_t chunk = 16384);

// Bytes with a pattern that exposes loss, duplication and reordering.
Bytes patternBytes(std::size_t n, std::uint32_t seed = 0);

}  // namespace velon::tunnelnet::netstack::testing
