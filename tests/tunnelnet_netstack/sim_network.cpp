/*
 * Runs two stacks against each other over an in-memory link on fake time. Outgoing packets enter
 * send, which may drop, copy or delay them, and wait in inFlight_ ordered by arrival. The loop
 * thread delivers those that are due, ticks both stacks and otherwise advances the clock. mutex_
 * guards the queue, conditions, filter and stop flag, and is released around calls into the
 * stacks.
 */
#include "sim_network.h"

#include <gtest/gtest.h>

namespace velon::tunnelnet::netstack::testing {

using namespace std::chrono_literals;

void FakeClock::advanceTo(TimePoint t) {
  std::int64_t target = std::chrono::duration_cast<std::chrono::nanoseconds>(t - kStart).count();
  std::int64_t current = offset_.load();
  // A failed exchange reloads current, so the loop ends once the clock has reached the target by
  // any thread's doing; it is never moved back.
  while (current < target && !offset_.compare_exchange_weak(current, target)) {
  }
}

SimNetwork::SimNetwork(TcpConfig config, LinkConditions conditions)
    : conditions_(conditions), random_(conditions.seed) {
  StackOptions oa;
  oa.address = kAddressA;
  oa.output = [this](std::span<const std::uint8_t> p, const PeerId&) { send(true, p); };
  oa.tcp = config;
  oa.clock = clock_.function();
  oa.manualTimers = true;
  // Copied before oa is moved from, so both stacks share the configuration and the clock.
  StackOptions ob = oa;
  ob.address = kAddressB;
  ob.output = [this](std::span<const std::uint8_t> p, const PeerId&) { send(false, p); };
  a_ = std::move(Stack::create(std::move(oa)).value());
  b_ = std::move(Stack::create(std::move(ob)).value());
  // Last, because loop uses both stacks.
  thread_ = std::thread([this] { loop(); });
}

SimNetwork::~SimNetwork() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
  a_->close();
  b_->close();
}

void SimNetwork::setConditions(LinkConditions conditions) {
  std::lock_guard lock(mutex_);
  conditions_ = conditions;
  random_.seed(conditions.seed);
}

void SimNetwork::setFilter(LinkFilter filter) {
  std::lock_guard lock(mutex_);
  filter_ = std::move(filter);
}

void SimNetwork::send(bool fromA, std::span<const std::uint8_t> packet) {
  std::lock_guard lock(mutex_);
  // Packets sent while the stacks close after the join are discarded here.
  if (stop_) return;
  if (filter_ && filter_(fromA, packet)) return;
  std::uniform_real_distribution<double> chance(0, 1);
  if (chance(random_) < conditions_.loss) return;
  int copies = chance(random_) < conditions_.duplicate ? 2 : 1;
  for (int i = 0; i < copies; ++i) {
    // With the default delays, a held packet sent at 0 ms arrives at 4 ms, behind one sent at 1 ms
    // that arrives at 2 ms.
    TimePoint at = clock_.now() + conditions_.delay;
    if (chance(random_) < conditions_.reorder) at += conditions_.reorderDelay;
    inFlight_.insert(InFlight{at, order_++, fromA, Bytes(packet.begin(), packet.end())});
  }
  wake_.notify_all();
}

void SimNetwork::loop() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    TimePoint now = clock_.now();
    if (!inFlight_.empty() && inFlight_.begin()->at <= now) {
      auto node = inFlight_.extract(inFlight_.begin());
      // deliver can send packets in turn, and send takes this mutex.
      lock.unlock();
      ++carried_;
      (node.value().toB ? *b_ : *a_).deliver(node.value().packet);
      lock.lock();
      continue;
    }
    lock.unlock();
    a_->tick();
    b_->tick();
    std::optional<TimePoint> next;
    for (auto t : {a_->nextTimer(), b_->nextTimer()}) {
      if (t && (!next || *t < *next)) next = t;
    }
    // A thread that is still handing packets to the link (slowed down, say, by a sanitizer)
    // holds them back from the link: time moves on only once they are out.
    bool sending = a_->outputPending() || b_->outputPending();
    lock.lock();
    if (!inFlight_.empty() && (!next || inFlight_.begin()->at < *next)) next = inFlight_.begin()->at;
    if (next && *next <= clock_.now()) continue;
    // Let the test's threads act on what just happened before time moves on; anything they
    // send wakes us.
    std::uint64_t before = order_;
    wake_.wait_for(lock, next ? 200us : 1ms);
    // order_ changes when a packet is queued, so new traffic is handled before time jumps.
    if (stop_ || order_ != before || !next || sending) continue;
    clock_.advanceTo(*next);
  }
}

ReadAll readAll(Connection& conn, std::size_t chunk) {
  ReadAll result;
  Bytes buffer(chunk);
  for (;;) {
    auto n = conn.read(buffer);
    if (!n) {
      result.error = n.error();
      return result;
    }
    result.data.insert(result.data.end(), buffer.begin(), buffer.begin() + static_cast<long>(*n));
  }
}

Bytes patternBytes(std::size_t n, std::uint32_t seed) {
  Bytes b(n);
  // The added 1 keeps seed 0 from starting at zero, where the shifts and xors would yield only
  // zeros.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& byte : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    byte = static_cast<std::uint8_t>(x);
  }
  return b;
}

}  // namespace velon::tunnelnet::netstack::testing
