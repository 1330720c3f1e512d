#pragma once
// One thread's part of the relay: the connections it owns and their queues, its figures, its
// share of the memory budget, and the mail it hands to the other shards. Used by its own thread
// only; what it shares (directory, budget, admission) is in the Hub.
//
// A login shard greets connections (request, login) and hands them to a forwarding shard,
// which registers them in the directory and forwards their packets. In tests one shard can do
// both: a connection that logs in on a forwarding shard stays there.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/hub.h"
#include "core/mail.h"
#include "core/memory_budget.h"
#include "core/metrics.h"
#include "tunnelnet/derp/frame.h"

namespace velon::relay {

class Connection;

class Shard {
 public:
  enum class Role { Login, Forwarding };

  Shard(Hub& hub, std::uint32_t index, Role role = Role::Forwarding);
  ~Shard();
  Shard(const Shard&) = delete;
  Shard& operator=(const Shard&) = delete;

  Hub& hub() { return hub_; }
  std::uint32_t index() const { return index_; }
  bool forwards() const { return role_ == Role::Forwarding; }
  ShardMetrics& metrics() { return metrics_; }
  const ShardMetrics& metrics() const { return metrics_; }
  MemoryLease& memory() { return memory_; }
  std::uint64_t newConnectionId() { return static_cast<std::uint64_t>(index_) << 40 | ++connectionCounter_; }

  // Logged-in connections of this shard (Connection calls these).
  void attach(Connection& connection);
  void detach(Connection& connection);
  Connection* find(std::uint64_t id) const;
  std::size_t clients() const { return connections_.size(); }
  // A logged-in connection moving to another shard: its mail follows it there for a while.
  void moveOut(Connection& connection, std::uint32_t to, std::chrono::steady_clock::time_point now);
  void moveIn(Connection& connection);
  // Forgets where connections moved to long ago: no mail for them is on its way any more.
  void expireMoves(std::chrono::steady_clock::time_point now);

  // A packet from one of this shard's clients to a key.
  void forward(Connection& from, const tunnelnet::NodePublicKey& to, std::span<const std::uint8_t> packet);

  // The region's mesh (Connection calls these).
  // A packet another relay forwarded over its mesh connection: to a client here, or nowhere.
  void forwardFromMesh(Connection& from, const tunnelnet::NodePublicKey& source,
                       const tunnelnet::NodePublicKey& to, std::span<const std::uint8_t> packet);
  // A relay of the region watches this one: it hears of every client here now and later.
  void watch(Connection& watcher);
  // A link's relay reports one of its clients present or gone.
  void linkReport(Connection& link, const tunnelnet::NodePublicKey& key, bool present);
  // Another relay of the region has the key now: this relay's connections of it are stale.
  void closeStale(const tunnelnet::NodePublicKey& key, std::chrono::steady_clock::time_point at);

  // The mail for other shards collected since the last call, one batch per destination.
  bool hasMail() const { return mailCount_ > 0; }
  std::vector<MailBatch> takeMail();
  void receiveMail(MailBatch batch);
  // Mail that will not be delivered (its shard has stopped): the memory it held goes back.
  void discardMail(MailBatch& batch);

  // Under memory pressure: the queues above the shrunk cap give up their newest droppable frames.
  void trimQueues();
  // A graceful stop: every client hears when to come back.
  void restarting(const tunnelnet::derp::RestartingMessage& message);

 private:
  MailBatch& outboxFor(std::uint32_t shard);
  // A notice to a connection here or on another shard.
  void sendNotice(const Mail& notice);
  // A packet's RecvPacket frame (charged to the budget) to a connection here or on another shard.
  void sendPacket(Mail packet, std::vector<std::uint8_t> frame);
  // A packet's frame (RecvPacket, or ForwardPacket to a link) charged to the budget and handed to
  // its connection, here or through the mail of the shard that has it.
  void dispatchPacket(Mail mail, bool toLink, std::span<const std::uint8_t> packet);
  void deliverNotice(const Mail& notice);
  void deliverPacket(Mail packet, std::vector<std::uint8_t> frame);
  void attachClient(Connection& connection);
  void detachClient(Connection& connection);
  // Present or Absent to every relay that watches this one.
  void tellWatchers(const tunnelnet::NodePublicKey& key, Mail::Kind kind);

  Hub& hub_;
  const std::uint32_t index_;
  const Role role_;
  ShardMetrics metrics_;
  MemoryLease memory_;
  std::uint64_t connectionCounter_ = 0;
  std::uint64_t trimRequestsSeen_ = 0;
  std::unordered_map<std::uint64_t, Connection*> connections_;
  struct Moved {
    std::uint32_t to;
    std::chrono::steady_clock::time_point at;
  };
  std::unordered_map<std::uint64_t, Moved> moved_;
  std::unordered_map<std::uint32_t, MailBatch> outbox_;
  std::size_t mailCount_ = 0;
};

// Appends the RecvPacket frame that carries packet from source.
void appendRecvPacket(std::vector<std::uint8_t>& out, const tunnelnet::NodePublicKey& source,
                      std::span<const std::uint8_t> packet);
// Appends the ForwardPacket frame that carries packet from source to destination over a link.
void appendForwardPacket(std::vector<std::uint8_t>& out, const tunnelnet::NodePublicKey& source,
                         const tunnelnet::NodePublicKey& destination, std::span<const std::uint8_t> packet);

}  // namespace velon::relay
