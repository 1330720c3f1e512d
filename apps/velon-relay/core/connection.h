#pragma once
// One client connection of the relay as a state machine over bytes: the HTTP request (the
// upgrade, or one of the plain documents), the login, then frames. Its owner feeds received
// bytes in, writes what the send queue holds, calls onTimer at nextWake(), and closes the
// connection once ending() says so.
//
// A connection is greeted on a login shard; once logged in it moves to the forwarding shard
// that will carry its packets (leaveShard on the old thread, joinShard on the new one). Every
// frame it queues is counted at its real cost against the client's cap and the relay's memory
// budget; only the relay's own notices always fit.
//
// In a region of several relays a connection may be a mesh connection: another relay that
// logged in with the region's key (a Peer: it may watch this relay's clients and forward
// packets to them), or this relay's own link to another relay (a Link: it logs in there,
// watches, and carries packets for the keys reported there). Neither is held to the rates of
// a client: one carries the traffic of many clients.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/directory.h"
#include "core/drop_reason.h"
#include "core/http_head.h"
#include "core/rate_limiter.h"
#include "core/send_queue.h"
#include "tunnelnet/derp/frame.h"
#include "tunnelnet/keys/keys.h"

namespace velon::relay {

class Hub;
class Shard;
class MemoryBudget;

// The I/O side of a connection.
class ConnectionOwner {
 public:
  virtual ~ConnectionOwner() = default;
  // The send queue has bytes that were not there before (possibly while another connection
  // is being fed): schedule a write, never write from inside this call.
  virtual void outputReady() = 0;
  // Most of the client's packets go to another shard's clients: moving it there makes them
  // local. The owner moves it (leaveShard, joinShard) when it can, or not at all.
  virtual void moveRequested(std::uint32_t /*shard*/) {}
  // The client proved the region's mesh key: it is another relay, not held to a client's share
  // of its address.
  virtual void provedMesh() {}
};

// This relay's link to another relay of the region, as it is dialled.
struct LinkTarget {
  std::size_t peer = 0;    // the other relay's index among the region's others
  std::string hostHeader;  // its host name, as the upgrade request names it and TLS checks it
  std::string name;        // HOST:PORT, for the log
};

// Which listener the connection came in on: the relay's public one, or the figures' own.
enum class Listener { Relay, Figures };

class Connection {
 public:
  using Clock = std::chrono::steady_clock;
  // LoggedIn: the login is answered and the connection waits to join its forwarding shard.
  enum class Phase { Request, Login, LoggedIn, Ready, Ending };
  enum class Ending { No, AfterFlush, Now };

  enum class Mesh { None, Peer, Link };

  Connection(Shard& shard, ConnectionOwner& owner, Clock::time_point now, Listener listener = Listener::Relay);
  // A link to another relay: it sends the upgrade request, logs in with the region's key and
  // watches. Made on the forwarding shard that keeps it.
  Connection(Shard& shard, ConnectionOwner& owner, Clock::time_point now, LinkTarget target);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void receive(std::span<const std::uint8_t> bytes, Clock::time_point now);
  // Runs what is due: the phase deadline or the keepalive.
  void onTimer(Clock::time_point now);
  Clock::time_point nextWake() const;

  const SendQueue& queue() const { return queue_; }
  // The owner wrote n bytes of the queue.
  void wrote(std::size_t n);

  // The move to another shard, in two steps on the two threads: after the login to its
  // forwarding shard, or later to the shard its peers are on (then `to` names it, so that mail
  // still coming to the old shard follows it).
  void leaveShard(std::optional<std::uint32_t> to = std::nullopt, Clock::time_point now = {});
  void joinShard(Shard& shard, ConnectionOwner& owner, Clock::time_point now);

  std::uint64_t id() const { return id_; }
  Phase phase() const { return phase_; }
  Ending ending() const { return ending_; }
  std::optional<DropReason> dropReason() const { return dropReason_; }
  const tunnelnet::NodePublicKey& key() const { return key_; }
  bool preferred() const { return preferred_; }
  Mesh mesh() const { return mesh_; }
  bool watching() const { return watching_; }
  std::size_t linkPeer() const { return link_ ? link_->target.peer : 0; }
  // A link: the keys its relay reports connected there.
  std::unordered_set<tunnelnet::NodePublicKey, KeyHash>& reportedKeys() { return link_->reported; }

  // From the shard. A packet frame comes charged to the memory budget; false when not queued.
  bool deliverPacket(std::vector<std::uint8_t> frame);
  // A watching relay: a client here came or left.
  void notifyPresence(const tunnelnet::NodePublicKey& key, bool present);
  // A link: asks its relay to close its connection of the key.
  void askToClose(const tunnelnet::NodePublicKey& key);
  // Another relay has this client's key now (asked at `at`): closes this connection unless it
  // logged in too recently to be the stale one. False when it stays.
  bool closeIfStale(Clock::time_point at);
  // NotHere answers a packet of this client's; Disconnected tells of a peer that left.
  void notifyPeerGone(const tunnelnet::NodePublicKey& peer, tunnelnet::derp::PeerGoneReason reason);
  void noteSender(const tunnelnet::NodePublicKey& sender);
  const std::set<tunnelnet::NodePublicKey>& senders() const { return senders_; }
  // Counts the shard of a peer this client sent a packet to or got one from, and asks its owner
  // to move it there when most of its traffic is with that one other shard.
  void countPeerShard(std::uint32_t shard, const tunnelnet::NodePublicKey& peer);
  // Where the client's last packet went, as the directory said at a version.
  struct Route {
    tunnelnet::NodePublicKey to;
    std::optional<Location> where;
    std::uint64_t version = ~std::uint64_t{0};
  };
  Route& lastRoute() { return lastRoute_; }
  void restarting(const tunnelnet::derp::RestartingMessage& message);
  // Memory pressure: gives up the newest droppable frames until the queue costs at most cap.
  void trimTo(std::size_t cap);

  // Ends the connection at once (counted under reason), or once the queue is written.
  void drop(DropReason reason);
  void finishAfterFlush();

 private:
  // What a queued frame is, for the cap: the relay's own notices always fit; answers to the
  // client's own frames and notices about its peers count against its cap like packets.
  // MeshNotice: reports to a watching relay and a link's own frames; they always fit, but a
  // mesh connection whose reports pile up past the hub's backlog cap is given up (the other
  // relay starts over with a fresh view) rather than one report lost.
  enum class Kind { Notice, Packet, Answer, PeerNotice, MeshNotice };

  void receiveRequest(std::span<const std::uint8_t> bytes, Clock::time_point now);
  void answerRequest(const RequestHead& head);
  void respond(std::string_view status, std::string_view contentType, std::string_view body, bool withBody);
  void receiveFrames(std::span<const std::uint8_t> bytes, Clock::time_point now);
  // Handles the whole frames at the front of bytes; returns how many bytes they took.
  std::size_t handleFrames(std::span<const std::uint8_t> bytes, Clock::time_point now);
  void handleFrame(std::uint8_t type, std::span<const std::uint8_t> payload, Clock::time_point now);
  void login(std::span<const std::uint8_t> payload, Clock::time_point now);
  // Mesh frames of a relay that proved the region's key.
  void handleMeshFrame(tunnelnet::derp::FrameType type, std::span<const std::uint8_t> payload, Clock::time_point now);
  // A link's side: the upgrade answer, the login there, then what that relay reports.
  void receiveUpgradeAnswer(std::span<const std::uint8_t> bytes, Clock::time_point now);
  void handleLinkFrame(std::uint8_t type, std::span<const std::uint8_t> payload, Clock::time_point now);
  void linkLoggedIn(Clock::time_point now);
  void ready(Clock::time_point now);
  // Ends the connection from a notice, outside the owner's own calls: the owner is woken to see it.
  void dropFromNotice(DropReason reason);
  void send(tunnelnet::derp::FrameType type, std::span<const std::uint8_t> payload, Kind kind);
  // Queues a frame if it fits; charged: the budget already carries its cost.
  bool enqueue(std::vector<std::uint8_t> frame, Kind kind, bool charged);
  void released(const SendQueue::Freed& freed);
  void leaveHub();

  Shard* shard_;
  Hub* hub_;
  MemoryBudget* budget_;
  ConnectionOwner* owner_;
  const Listener listener_;
  const std::uint64_t id_;
  Phase phase_ = Phase::Request;
  Ending ending_ = Ending::No;
  std::optional<DropReason> dropReason_;
  Clock::time_point phaseStart_;
  Clock::time_point nextKeepAlive_;
  std::optional<RequestHeadReader> head_;
  std::vector<std::uint8_t> partial_;  // the start of a frame not yet complete
  SendQueue queue_;
  RateLimiter bytes_;
  RateLimiter frames_;
  tunnelnet::NodePublicKey key_;
  bool inShard_ = false;
  bool preferred_ = false;
  std::set<tunnelnet::NodePublicKey> senders_;
  Route lastRoute_;
  // A majority vote over the shards of the last packets' destinations.
  std::uint32_t voteShard_ = 0;
  std::uint32_t votes_ = 0;
  std::uint32_t packetsCounted_ = 0;
  std::uint32_t windowsToSkip_ = 0;  // after a move: time for its peers to settle
  tunnelnet::NodePublicKey lastPeer_;
  Mesh mesh_ = Mesh::None;
  bool watching_ = false;
  Clock::time_point readySince_{};
  // A link's own state.
  struct LinkState {
    LinkTarget target;
    enum class Step { UpgradeAnswer, ServerKey, ServerInfo, Ready } step = Step::UpgradeAnswer;
    std::string answer;  // the upgrade answer so far
    tunnelnet::NodePublicKey relayKey;
    Clock::time_point lastHeard{};
    Clock::time_point nextPing{};
    std::uint64_t pings = 0;
    std::unordered_set<tunnelnet::NodePublicKey, KeyHash> reported;
  };
  std::unique_ptr<LinkState> link_;  // only links pay for it
};

}  // namespace velon::relay
