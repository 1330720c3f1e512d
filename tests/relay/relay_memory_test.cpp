// What queued frames may cost: each client's cap at the frames' real cost, answers to the
// client's own frames included, and the budget of all queues together, where the largest lose
// first. Clients here never read unless a case says so.

#include <gtest/gtest.h>

#include "core/memory_return.h"
#include "relay/protocol_harness.h"

namespace velon::relay {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace derp = tunnelnet::derp;


RelayLimits unmetered(std::size_t queueBytes, std::size_t budgetBytes) {
  RelayLimits limits;
  limits.sendQueueBytes = queueBytes;
  limits.memoryBudgetBytes = budgetBytes;
  limits.bytesPerSecond = 0;
  limits.framesPerSecond = 0;
  return limits;
}

std::vector<std::uint8_t> packetOfSize(const tunnelnet::NodePublicKey& to, std::size_t size) {
  return packetFrame(to, std::vector<std::uint8_t>(size, 7));
}

// A client that never reads asks for answers as fast as it may: its queue stays within its cap
// at the answers' real cost, the answers beyond are dropped and counted, and it stays connected.
TEST(ClientCap, AnswersToTheClientsOwnFramesCountAtTheirRealCost) {
  constexpr std::size_t kCap = 64 * 1024;
  struct Case {
    const char* name;
    PacketDrop counted;
    std::function<std::vector<std::uint8_t>()> request;
  };
  const tunnelnet::NodePublicKey absent = tunnelnet::generateNodePrivateKey()->publicKey();
  for (const Case& c : std::vector<Case>{
           {"pings", PacketDrop::AnswerQueueFull,
            [] { return derp::encodeFrame(derp::FrameType::Ping, derp::PingData{1, 2, 3, 4, 5, 6, 7, 8}); }},
           {"packets to a key that is not here", PacketDrop::AnswerQueueFull, [&] { return packetOfSize(absent, 1); }},
       }) {
    SCOPED_TRACE(c.name);
    Hub hub(testIdentity(), unmetered(kCap, 64 * 1024 * 1024), {}, kStart);
    Shard shard(hub, 0);
    auto greedy = connectPeer(shard, kStart);
    std::vector<std::uint8_t> burst;
    for (int i = 0; i < 1000; ++i) {
      auto one = c.request();
      burst.insert(burst.end(), one.begin(), one.end());
    }
    for (int round = 0; round < 20; ++round) greedy->connection->receive(burst, kStart);
    EXPECT_LE(greedy->connection->queue().cost(), kCap);
    EXPECT_GT(greedy->connection->queue().frames(), 100u) << "answers below the cap are queued";
    MetricsSnapshot m = hub.snapshot();
    EXPECT_EQ(m.of(c.counted) + greedy->connection->queue().frames(), 20'000u);
    EXPECT_EQ(m.queuedBytes, greedy->connection->queue().cost());
    EXPECT_LE(m.queueHighWaterBytes, kCap);
    EXPECT_EQ(greedy->connection->ending(), Connection::Ending::No);

    // Once it reads, it gets answers again.
    drain(*greedy->connection);
    std::uint64_t dropped = m.of(c.counted);
    greedy->connection->receive(c.request(), kStart);
    EXPECT_EQ(greedy->connection->queue().frames(), 1u);
    EXPECT_EQ(hub.snapshot().of(c.counted), dropped);
  }
}

// Peers that leave tell the clients they sent to; those notices count against the cap too.
TEST(ClientCap, PeerGoneNoticesCountAgainstTheCap) {
  constexpr std::size_t kCap = 20 * 1024;
  Hub hub(testIdentity(), unmetered(kCap, 64 * 1024 * 1024), {}, kStart);
  Shard shard(hub, 0);
  auto listener = connectPeer(shard, kStart);
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 400; ++i) {
    peers.push_back(connectPeer(shard, kStart));
    listener->connection->receive(packetOfSize(peers.back()->key.publicKey(), 1), kStart);
    drain(*peers.back()->connection);
  }
  // The listener sent to each of them and stopped reading; now they all leave.
  drain(*listener->connection);
  peers.clear();
  EXPECT_LE(listener->connection->queue().cost(), kCap);
  MetricsSnapshot m = hub.snapshot();
  EXPECT_GT(m.of(PacketDrop::NoticeQueueFull), 0u);
  EXPECT_EQ(m.of(PacketDrop::NoticeQueueFull) + listener->connection->queue().frames(), 400u);
}

// Many clients that do not read, each below its own cap, but together above the budget: the
// budget holds, and a client with a short queue still gets its packets while the longest lose.
TEST(MemoryBudget, HoldsForAllQueuesAndTheLargestLoseFirst) {
  constexpr std::size_t kCap = 256 * 1024, kBudget = 1024 * 1024;
  Hub hub(testIdentity(), unmetered(kCap, kBudget), {}, kStart);
  Shard shard(hub, 0);
  auto sender = connectPeer(shard, kStart);
  auto reader = connectPeer(shard, kStart);
  std::vector<std::unique_ptr<Peer>> stuck;
  for (int i = 0; i < 8; ++i) stuck.push_back(connectPeer(shard, kStart));

  std::size_t peak = 0;
  auto check = [&] {
    peak = std::max(peak, hub.budget().used());
    ASSERT_LE(hub.budget().used(), kBudget);
  };
  for (int round = 0; round < 400; ++round) {
    for (auto& s : stuck) {
      sender->connection->receive(packetOfSize(s->key.publicKey(), 1200), kStart);
      check();
    }
    if (round % 50 == 0) shard.trimQueues();
  }
  EXPECT_GT(peak, kBudget / 2) << "the stuck clients did fill the budget";
  MetricsSnapshot m = hub.snapshot();
  EXPECT_GT(m.of(PacketDrop::MemoryBudget), 0u);
  EXPECT_LE(m.queueHighWaterBytes, kCap);

  // The largest queues lost packets, the reader with its short queue loses none.
  for (int i = 0; i < 50; ++i) {
    sender->connection->receive(packetOfSize(reader->key.publicKey(), 1200), kStart);
    check();
    reader->pump(kStart);
  }
  EXPECT_EQ(reader->eventsOf<derp::PacketReceived>().size(), 50u);

  // What the queues held goes back to the budget when they are written or gone.
  stuck.clear();
  drain(*sender->connection);
  drain(*reader->connection);
  EXPECT_LE(hub.budget().used(), 2 * hub.leaseChunk());
  EXPECT_EQ(hub.snapshot().queuedBytes, 0u);
}

// Queues that grew while memory was plentiful are cut back once the budget is nearly spent.
TEST(MemoryBudget, TheLongestQueuesAreTrimmedWhenTheBudgetIsNearlySpent) {
  constexpr std::size_t kCap = 256 * 1024, kBudget = 1024 * 1024;
  Hub hub(testIdentity(), unmetered(kCap, kBudget), {}, kStart);
  Shard shard(hub, 0);
  auto sender = connectPeer(shard, kStart);
  std::vector<std::unique_ptr<Peer>> stuck;
  for (int i = 0; i < 8 && !hub.budget().nearlySpent(); ++i) {
    stuck.push_back(connectPeer(shard, kStart));
    for (int n = 0; n < 300; ++n) sender->connection->receive(packetOfSize(stuck.back()->key.publicKey(), 1200), kStart);
    ASSERT_LE(hub.budget().used(), kBudget);
  }
  ASSERT_TRUE(hub.budget().nearlySpent());
  std::size_t before = hub.budget().used();
  std::size_t cap = hub.budget().queueCap(kCap);
  std::uint64_t dropped = hub.snapshot().of(PacketDrop::MemoryBudget);
  shard.trimQueues();
  for (auto& s : stuck) EXPECT_LE(s->connection->queue().cost(), cap);
  EXPECT_LT(hub.budget().used(), before / 2);
  EXPECT_GT(hub.snapshot().of(PacketDrop::MemoryBudget), dropped) << "trimmed frames are counted";
  EXPECT_EQ(stuck.front()->connection->ending(), Connection::Ending::No);
}

TEST(MemoryBudget, LeasesNeverHoldMoreThanTheBudget) {
  MemoryBudget budget(10'000);
  MemoryLease a(budget, 4'000), b(budget, 4'000);
  EXPECT_TRUE(a.charge(100));       // takes a chunk
  EXPECT_EQ(budget.used(), 4'000u);
  EXPECT_TRUE(b.charge(5'000));     // more than a chunk: what it needs
  EXPECT_EQ(budget.used(), 9'000u);
  EXPECT_TRUE(a.charge(3'900));     // from a's chunk
  EXPECT_FALSE(b.charge(2'000));    // 1,000 left in the budget
  EXPECT_TRUE(b.charge(1'000));     // exactly what is left
  EXPECT_EQ(budget.used(), 10'000u);
  EXPECT_FALSE(a.charge(1));
  a.release(9'000);                  // released by a, charged by b: a keeps one chunk
  EXPECT_EQ(budget.used(), 5'000u);
  EXPECT_EQ(budget.queueCap(100'000), 100'000u) << "half the budget or less: no pressure";
  b.chargeAlways(6'000);             // the relay's own notices pass the budget
  EXPECT_EQ(budget.used(), 11'000u);
  EXPECT_TRUE(budget.nearlySpent());
  EXPECT_EQ(budget.queueCap(100'000), 16u * 1024) << "spent: the floor";
}

TEST(MemoryReturn, TrimsOnceTheLoadHasStoppedGrowing) {
  const std::size_t kMiB = 1024 * 1024;
  MemoryReturn policy(kStart, 10s, 16 * kMiB);
  struct Step {
    std::chrono::seconds at;
    std::size_t connections;
    std::size_t freeBytes;
    bool due;
  };
  for (const Step& s : std::vector<Step>{
           {1s, 100, 0, false},
           {5s, 20'000, 1 * kMiB, false},     // the storm grows
           {12s, 20'000, 2 * kMiB, false},    // not yet settled
           {20s, 300, 300 * kMiB, true},      // gone: much free memory, no growth for 15 s
           {21s, 300, 300 * kMiB, false},     // just trimmed
           {25s, 5'000, 300 * kMiB, false},   // growing again
           {40s, 5'000, 300 * kMiB, true},
           {60s, 5'000, 4 * kMiB, false},     // little free memory: nothing worth the walk
       }) {
    SCOPED_TRACE(s.at.count());
    EXPECT_EQ(policy.due(kStart + s.at, s.connections, s.freeBytes), s.due);
  }
}

}  // namespace
}  // namespace velon::relay
