#pragma once
// Relay connections driven in memory: a hub with test limits, shards standing for the relay's
// threads, connections with a recording owner, and the tunnel library's client session talking
// to them without sockets.

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/connection.h"
#include "core/hub.h"
#include "core/shard.h"
#include "tunnelnet/derp/client_session.h"

namespace velon::relay::testing {

using Clock = std::chrono::steady_clock;

// Far from the clock's zero, so that deadlines before it stay representable.
inline const Clock::time_point kStart = Clock::time_point() + std::chrono::hours(1000);

class RecordingOwner final : public ConnectionOwner {
 public:
  void outputReady() override { ++wakes; }
  void moveRequested(std::uint32_t shard) override { moves.push_back(shard); }
  int wakes = 0;
  std::vector<std::uint32_t> moves;
};

inline RelayIdentity testIdentity() {
  RelayIdentity identity;
  identity.privateKey = *tunnelnet::generateNodePrivateKey();
  identity.publicKey = identity.privateKey.publicKey();
  return identity;
}

// Everything the connection queued, as it would be written.
inline std::vector<std::uint8_t> drain(Connection& connection) {
  std::vector<std::uint8_t> out;
  std::array<std::span<const std::uint8_t>, 64> buffers;
  while (!connection.queue().empty()) {
    std::size_t n = connection.queue().peek(buffers);
    std::size_t total = 0;
    for (std::size_t i = 0; i < n; ++i) {
      out.insert(out.end(), buffers[i].begin(), buffers[i].end());
      total += buffers[i].size();
    }
    connection.wrote(total);
  }
  return out;
}

inline std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A SendPacket frame to `to`.
inline std::vector<std::uint8_t> packetFrame(const tunnelnet::NodePublicKey& to, std::vector<std::uint8_t> packet) {
  return tunnelnet::derp::encodeFrame(tunnelnet::derp::FrameType::SendPacket, *tunnelnet::derp::addressedPayload(to, packet));
}

// Hands every shard's mail to its destination until none is left, as the threads would.
inline void deliverMail(const std::vector<Shard*>& shards) {
  for (bool moved = true; moved;) {
    moved = false;
    for (Shard* shard : shards) {
      for (MailBatch& batch : shard->takeMail()) {
        for (Shard* to : shards) {
          if (to->index() == batch.shard) to->receiveMail(std::move(batch));
        }
        moved = true;
      }
    }
  }
}

// A client of the tunnel library logged in to a relay connection in memory.
struct Peer {
  tunnelnet::NodePrivateKey key = *tunnelnet::generateNodePrivateKey();
  RecordingOwner owner;
  std::unique_ptr<Connection> connection;
  std::unique_ptr<tunnelnet::derp::ClientSession> session;
  std::vector<tunnelnet::derp::SessionEvent> events;

  // Client bytes to the relay, relay bytes to the client, until neither has more.
  void pump(Clock::time_point now) {
    for (bool moved = true; moved && connection;) {
      moved = false;
      auto up = session->takeOutput();
      if (!up.empty()) {
        connection->receive(up, now);
        moved = true;
      }
      auto down = drain(*connection);
      if (!down.empty()) {
        (void)session->receive(down);
        moved = true;
      }
    }
    auto more = session->takeEvents();
    events.insert(events.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }

  template <class Event>
  std::vector<Event> eventsOf() const {
    std::vector<Event> out;
    for (const auto& e : events) {
      if (auto* p = std::get_if<Event>(&e)) out.push_back(*p);
    }
    return out;
  }
};

// A peer logged in on `shard`; with `moveTo`, greeted there and then moved to that forwarding
// shard as a login thread hands its clients over.
inline std::unique_ptr<Peer> connectPeer(Shard& shard, Clock::time_point now,
                                         std::optional<tunnelnet::NodePrivateKey> key = {},
                                         Shard* moveTo = nullptr) {
  auto peer = std::make_unique<Peer>();
  if (key) peer->key = *key;
  peer->connection = std::make_unique<Connection>(shard, peer->owner, now);
  peer->session = std::make_unique<tunnelnet::derp::ClientSession>(peer->key, "relay.test", true);
  peer->pump(now);
  if (moveTo != nullptr && peer->connection->phase() == Connection::Phase::LoggedIn) {
    peer->connection->leaveShard();
    peer->connection->joinShard(*moveTo, peer->owner, now);
    peer->pump(now);
  }
  return peer;
}

}  // namespace velon::relay::testing
