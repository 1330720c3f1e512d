#pragma once
// Relays of one region in memory: each a hub with a login shard and two forwarding shards, the
// links between them as pairs of connections whose bytes the fixture carries, and clients of
// the tunnel library on any of them.

#include <memory>
#include <string>
#include <vector>

#include "core/mesh.h"
#include "relay/protocol_harness.h"

namespace velon::relay::testing {

inline MeshKey testMeshKey(std::uint8_t fill = 0x5a) {
  std::array<std::uint8_t, kMeshKeySize> bytes{};
  bytes.fill(fill);
  bytes[0] = 1;
  return MeshKey(bytes);
}

struct MemoryRelay {
  MemoryRelay(std::optional<MeshKey> key, std::size_t peers, RelayLimits limits, MeshTiming timing)
      : hub(testIdentity(), limits, {}, kStart),
        login(hub, 0, Shard::Role::Login),
        one(hub, 1),
        two(hub, 2) {
    MeshSetup mesh;
    mesh.key = std::move(key);
    mesh.timing = timing;
    for (std::size_t i = 0; i < peers; ++i) mesh.peers.push_back("relay" + std::to_string(i) + ":443");
    hub.setMesh(std::move(mesh));
  }
  std::vector<Shard*> shards() { return {&login, &one, &two}; }
  void deliver() { deliverMail(shards()); }
  MetricsSnapshot figures() const { return hub.snapshot(); }

  Hub hub;
  Shard login, one, two;
};

// One relay's link to another: the link on the first relay's forwarding shard, and the
// connection it makes at the other, greeted on its login shard and handed to a forwarding one.
struct MemoryLink {
  MemoryLink(MemoryRelay& from, std::size_t peer, MemoryRelay& to, Clock::time_point now, Shard* toShard = nullptr)
      : to(&to), toShard(toShard != nullptr ? toShard : &to.two) {
    out = std::make_unique<Connection>(from.one, outOwner, now, LinkTarget{peer, "relay.test", "relay.test:443"});
    in = std::make_unique<Connection>(to.login, inOwner, now);
  }
  // Carries bytes both ways once; true when any moved.
  bool pump(Clock::time_point now) {
    if (!out || !in) return false;
    bool moved = false;
    auto up = drain(*out);
    if (!up.empty()) {
      in->receive(up, now);
      moved = true;
    }
    if (in->phase() == Connection::Phase::LoggedIn && in->ending() == Connection::Ending::No) {
      in->leaveShard();
      in->joinShard(*toShard, inOwner, now);
      moved = true;
    }
    auto down = drain(*in);
    if (!down.empty()) {
      out->receive(down, now);
      moved = true;
    }
    return moved;
  }
  bool up() const { return out && out->phase() == Connection::Phase::Ready && in && in->phase() == Connection::Phase::Ready; }
  void cut() {
    out.reset();
    in.reset();
  }

  MemoryRelay* to;
  Shard* toShard;
  RecordingOwner outOwner, inOwner;
  std::unique_ptr<Connection> out;
  std::unique_ptr<Connection> in;
};

class MemoryRegion {
 public:
  explicit MemoryRegion(std::size_t relays, RelayLimits limits = defaultLimits(), MeshTiming timing = {}) {
    for (std::size_t i = 0; i < relays; ++i) {
      relays_.push_back(std::make_unique<MemoryRelay>(testMeshKey(), relays - 1, limits, timing));
    }
  }
  static RelayLimits defaultLimits() {
    RelayLimits l;
    l.framesPerSecond = 0;
    l.bytesPerSecond = 0;
    return l;
  }
  MemoryRelay& relay(std::size_t i) { return *relays_[i]; }
  // The index relay `from` gives relay `to` among its peers.
  static std::size_t peerIndex(std::size_t from, std::size_t to) { return to < from ? to : to - 1; }

  // A link from one relay to another (each relay links to every other in a full region).
  MemoryLink& link(std::size_t from, std::size_t to) {
    links_.push_back(std::make_unique<MemoryLink>(relay(from), peerIndex(from, to), relay(to), now));
    settle();
    return *links_.back();
  }
  void linkAll() {
    for (std::size_t a = 0; a < relays_.size(); ++a) {
      for (std::size_t b = 0; b < relays_.size(); ++b) {
        if (a != b) link(a, b);
      }
    }
  }
  // A client of the tunnel library on relay i.
  std::unique_ptr<Peer> client(std::size_t i, std::optional<tunnelnet::NodePrivateKey> key = {}) {
    auto peer = connectPeer(relay(i).login, now, key, &relay(i).one);
    clients_.push_back(peer.get());
    settle();
    return peer;
  }
  void forget(Peer* peer) { std::erase(clients_, peer); }

  // Mail, link bytes and client bytes until nothing moves.
  void settle() {
    for (int round = 0; round < 1000; ++round) {
      bool moved = false;
      for (auto& r : relays_) {
        bool had = false;
        for (Shard* s : r->shards()) had = had || s->hasMail();
        if (had) {
          r->deliver();
          moved = true;
        }
      }
      for (auto& l : links_) moved = l->pump(now) || moved;
      for (Peer* p : clients_) {
        if (!p->connection) continue;
        bool before = !p->connection->queue().empty();
        p->pump(now);
        moved = moved || before;
      }
      if (!moved) return;
    }
    ADD_FAILURE() << "the region did not settle";
  }

  Clock::time_point now = kStart;

 private:
  std::vector<std::unique_ptr<MemoryRelay>> relays_;
  std::vector<std::unique_ptr<MemoryLink>> links_;
  std::vector<Peer*> clients_;
};

}  // namespace velon::relay::testing
