// The relay's threads as shards in memory: clients greeted on a login shard and handed to
// forwarding shards, packets and notices handed between shards as mail, and what happens to
// mail whose connection has left on the way.

#include <gtest/gtest.h>

#include "relay/protocol_harness.h"

namespace velon::relay {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace derp = tunnelnet::derp;


class Shards : public ::testing::Test {
 protected:
  Shards() : hub_(testIdentity(), limits(), {}, kStart), login_(hub_, 0, Shard::Role::Login), one_(hub_, 1), two_(hub_, 2) {}
  static RelayLimits limits() {
    RelayLimits l;
    l.framesPerSecond = 0;
    l.bytesPerSecond = 0;
    return l;
  }
  std::unique_ptr<Peer> on(Shard& shard, std::optional<tunnelnet::NodePrivateKey> key = {}) {
    auto peer = connectPeer(login_, kStart, key, &shard);
    EXPECT_EQ(peer->connection->phase(), Connection::Phase::Ready);
    return peer;
  }
  void deliver() { deliverMail({&login_, &one_, &two_}); }

  Hub hub_;
  Shard login_, one_, two_;
};

TEST_F(Shards, AClientGreetedOnTheLoginShardIsServedByItsForwardingShard) {
  auto peer = connectPeer(login_, kStart);
  EXPECT_EQ(peer->connection->phase(), Connection::Phase::LoggedIn) << "a login shard forwards nothing";
  EXPECT_EQ(hub_.directory().find(peer->key.publicKey()), std::nullopt);
  peer->connection->leaveShard();
  peer->connection->joinShard(one_, peer->owner, kStart);
  peer->pump(kStart);
  EXPECT_EQ(peer->connection->phase(), Connection::Phase::Ready);
  EXPECT_EQ(hub_.directory().find(peer->key.publicKey())->shard, one_.index());
  EXPECT_EQ(one_.metrics().clients.get(), 1u);
  EXPECT_EQ(one_.metrics().homeClients.get(), 1u) << "the note that came with the login counts on arrival";
  EXPECT_EQ(peer->eventsOf<derp::LoggedIn>().size(), 1u);
}

TEST_F(Shards, FramesSentRightAfterTheLoginWaitForTheForwardingShard) {
  auto b = on(two_);
  auto a = std::make_unique<Peer>();
  a->connection = std::make_unique<Connection>(login_, a->owner, kStart);
  a->session = std::make_unique<derp::ClientSession>(a->key, "relay.test", true);
  // Upgrade, login and a first packet in one read, as a fast client sends them.
  std::vector<std::uint8_t> all = a->session->takeOutput();
  a->connection->receive(all, kStart);
  (void)a->session->receive(drain(*a->connection));
  std::vector<std::uint8_t> rest = a->session->takeOutput();
  auto first = packetFrame(b->key.publicKey(), {1, 2, 3});
  rest.insert(rest.end(), first.begin(), first.end());
  a->connection->receive(rest, kStart);
  ASSERT_EQ(a->connection->phase(), Connection::Phase::LoggedIn);
  deliver();
  EXPECT_EQ(hub_.snapshot().packetsForwarded, 0u);

  a->connection->leaveShard();
  a->connection->joinShard(one_, a->owner, kStart);
  deliver();
  b->pump(kStart);
  auto got = b->eventsOf<derp::PacketReceived>();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].source, a->key.publicKey());
  EXPECT_EQ(got[0].packet, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST_F(Shards, PacketsAndNoticesCrossShardsAsMail) {
  auto a = on(one_);
  auto b = on(two_);
  a->connection->receive(packetFrame(b->key.publicKey(), {9}), kStart);
  EXPECT_TRUE(one_.hasMail());
  b->pump(kStart);
  EXPECT_TRUE(b->eventsOf<derp::PacketReceived>().empty()) << "not before the mail is delivered";
  deliver();
  b->pump(kStart);
  ASSERT_EQ(b->eventsOf<derp::PacketReceived>().size(), 1u);
  EXPECT_EQ(b->eventsOf<derp::PacketReceived>()[0].source, a->key.publicKey());

  // b leaves: a sent to it, so a hears of it, through mail.
  b->connection.reset();
  deliver();
  a->pump(kStart);
  auto gone = a->eventsOf<derp::PeerGoneReceived>();
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].message.key, b->key.publicKey());
  EXPECT_EQ(gone[0].message.reason, derp::PeerGoneReason::Disconnected);
  EXPECT_EQ(hub_.snapshot().clients, 1u);
}

TEST_F(Shards, MailForAConnectionThatLeftGoesToTheKeysNewerOneOrComesBackAsNotHere) {
  auto a = on(one_);
  auto b = on(two_);
  tunnelnet::NodePrivateKey bKey = b->key;

  // b leaves while a's packet is on its way, and nobody else holds its key.
  a->connection->receive(packetFrame(bKey.publicKey(), {1}), kStart);
  b->connection.reset();
  deliver();
  a->pump(kStart);
  auto gone = a->eventsOf<derp::PeerGoneReceived>();
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].message.reason, derp::PeerGoneReason::NotHere);
  EXPECT_EQ(hub_.snapshot().of(PacketDrop::Gone), 1u);

  // The key comes back on shard one while a packet for its old connection is on its way.
  auto back = on(two_, bKey);
  a->connection->receive(packetFrame(bKey.publicKey(), {2}), kStart);
  back->connection.reset();
  auto again = on(one_, bKey);
  deliver();
  again->pump(kStart);
  auto got = again->eventsOf<derp::PacketReceived>();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].packet, std::vector<std::uint8_t>{2});
  EXPECT_EQ(hub_.snapshot().queuedBytes, again->connection->queue().cost() + a->connection->queue().cost());
}

// Two peers on two shards that talk to each other: one of them is asked to move to the other's
// shard (then their packets stay on one thread), and mail still on its way to the old shard
// follows it there.
TEST_F(Shards, APeerMovesToTheShardOfThePeerItTalksTo) {
  auto a = on(one_);
  auto b = on(two_);
  std::vector<std::uint8_t> data(100, 1);
  for (int i = 0; i < 1100 && a->owner.moves.empty() && b->owner.moves.empty(); ++i) {
    a->connection->receive(packetFrame(b->key.publicKey(), data), kStart);
    b->connection->receive(packetFrame(a->key.publicKey(), data), kStart);
    deliver();
    drain(*a->connection);
    drain(*b->connection);
  }
  Peer* mover = !a->owner.moves.empty() ? a.get() : b.get();
  Peer* stayer = mover == a.get() ? b.get() : a.get();
  ASSERT_EQ(mover->owner.moves.size(), 1u) << "one of the two asks to move";
  EXPECT_TRUE(stayer->owner.moves.empty());
  Shard& from = mover == a.get() ? one_ : two_;
  Shard& to = mover == a.get() ? two_ : one_;
  EXPECT_EQ(mover->owner.moves[0], to.index());

  // A packet for the mover is on its way to its old shard when it moves.
  stayer->connection->receive(packetFrame(mover->key.publicKey(), {7, 7}), kStart);
  mover->connection->leaveShard(to.index(), kStart);
  mover->connection->joinShard(to, mover->owner, kStart);
  EXPECT_EQ(hub_.directory().find(mover->key.publicKey())->shard, to.index());
  EXPECT_EQ(from.clients(), 0u);
  deliver();
  mover->pump(kStart);
  auto got = mover->eventsOf<derp::PacketReceived>();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().packet, (std::vector<std::uint8_t>{7, 7}));
  EXPECT_EQ(hub_.snapshot().of(PacketDrop::Gone), 0u);
  EXPECT_EQ(hub_.snapshot().moves, 1u);

  // From now on their packets stay on one shard.
  stayer->connection->receive(packetFrame(mover->key.publicKey(), {8}), kStart);
  EXPECT_FALSE(to.hasMail());
  mover->pump(kStart);
  EXPECT_EQ(mover->eventsOf<derp::PacketReceived>().back().packet, std::vector<std::uint8_t>{8});
  // Its departure is still told to those it sent to.
  mover->connection.reset();
  deliver();
  stayer->pump(kStart);
  EXPECT_EQ(stayer->eventsOf<derp::PeerGoneReceived>().back().message.key, mover->key.publicKey());
}

TEST_F(Shards, MailNeverDeliveredGivesItsMemoryBack) {
  auto a = on(one_);
  auto b = on(two_);
  std::size_t before = hub_.budget().used();
  for (int i = 0; i < 100; ++i) a->connection->receive(packetFrame(b->key.publicKey(), std::vector<std::uint8_t>(1000)), kStart);
  EXPECT_GT(hub_.budget().used(), before);
  for (MailBatch& batch : one_.takeMail()) one_.discardMail(batch);
  EXPECT_LE(hub_.budget().used(), before + 2 * hub_.leaseChunk());
}

}  // namespace
}  // namespace velon::relay
