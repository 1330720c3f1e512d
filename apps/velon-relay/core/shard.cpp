#include "core/shard.h"

#include <cstring>

#include "core/connection.h"
#include "core/send_queue.h"

namespace velon::relay {

namespace derp = tunnelnet::derp;

void appendRecvPacket(std::vector<std::uint8_t>& out, const tunnelnet::NodePublicKey& source,
                      std::span<const std::uint8_t> packet) {
  auto length = static_cast<std::uint32_t>(derp::kKeySize + packet.size());
  std::uint8_t header[derp::kFrameHeaderSize] = {static_cast<std::uint8_t>(derp::FrameType::RecvPacket),
                                                 static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                                                 static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  out.insert(out.end(), header, header + sizeof header);
  out.insert(out.end(), source.bytes.begin(), source.bytes.end());
  out.insert(out.end(), packet.begin(), packet.end());
}

Shard::Shard(Hub& hub, std::uint32_t index, Role role)
    : hub_(hub), index_(index), role_(role), memory_(hub.budget(), hub.leaseChunk()) {
  hub_.enlist(*this);
}

Shard::~Shard() {
  for (auto& [shard, batch] : outbox_) discardMail(batch);
  hub_.unlist(*this);
}

void Shard::attach(Connection& connection) {
  connections_[connection.id()] = &connection;
  hub_.directory().add(connection.key(), {index_, connection.id()});
  metrics_.clients.add();
}

void Shard::detach(Connection& connection) {
  if (connections_.erase(connection.id()) == 0) return;
  metrics_.clients.subtract();
  if (connection.preferred()) metrics_.homeClients.subtract();
  // While an older connection of the key stays, it takes over and nobody is told.
  if (!hub_.directory().remove(connection.key(), connection.id())) return;
  for (const auto& sender : connection.senders()) {
    auto where = hub_.directory().find(sender);
    if (!where) continue;
    Mail notice;
    notice.kind = Mail::Kind::PeerGone;
    notice.reason = derp::PeerGoneReason::Disconnected;
    notice.to = *where;
    notice.about = connection.key();
    sendNotice(notice);
  }
}

namespace {
// Mail looked up before a move is delivered within milliseconds; this is long enough for it.
constexpr std::chrono::seconds kMovedRemembered{10};
}  // namespace

void Shard::moveOut(Connection& connection, std::uint32_t to, std::chrono::steady_clock::time_point now) {
  if (connections_.erase(connection.id()) == 0) return;
  metrics_.clients.subtract();
  if (connection.preferred()) metrics_.homeClients.subtract();
  if (to != index_) moved_[connection.id()] = {to, now};
}

void Shard::moveIn(Connection& connection) {
  connections_[connection.id()] = &connection;
  moved_.erase(connection.id());
  metrics_.moves.add();
  metrics_.clients.add();
  if (connection.preferred()) metrics_.homeClients.add();
  hub_.directory().relocate(connection.key(), connection.id(), index_);
}

void Shard::expireMoves(std::chrono::steady_clock::time_point now) {
  std::erase_if(moved_, [&](const auto& entry) { return now - entry.second.at >= kMovedRemembered; });
}

Connection* Shard::find(std::uint64_t id) const {
  auto it = connections_.find(id);
  return it == connections_.end() ? nullptr : it->second;
}

void Shard::forward(Connection& from, const tunnelnet::NodePublicKey& to, std::span<const std::uint8_t> packet) {
  // Clients send to few peers, mostly one: the last lookup serves while the directory is unchanged.
  Connection::Route& route = from.lastRoute();
  std::uint64_t version = hub_.directory().version();
  if (route.version != version || route.to != to) route = {to, hub_.directory().find(to), version};
  const std::optional<Location>& where = route.where;
  if (!where) {
    metrics_.count(PacketDrop::NotHere);
    from.notifyPeerGone(to, derp::PeerGoneReason::NotHere);
    return;
  }
  std::size_t frameSize = derp::kFrameHeaderSize + derp::kKeySize + packet.size();
  // Charged here, where it is made; released by whichever shard writes or drops it.
  if (!memory_.charge(queuedCost(frameSize))) {
    metrics_.count(PacketDrop::MemoryBudget);
    hub_.budget().askToTrim();
    return;
  }
  Mail mail;
  mail.to = *where;
  mail.destination = to;
  mail.about = from.key();
  mail.from = {index_, from.id()};
  if (where->shard == index_) {
    std::vector<std::uint8_t> frame;
    frame.reserve(frameSize);
    appendRecvPacket(frame, from.key(), packet);
    return deliverPacket(std::move(mail), std::move(frame));
  }
  MailBatch& batch = outboxFor(where->shard);
  std::vector<std::uint8_t>& block = batch.blockFor(frameSize);
  mail.block = static_cast<std::uint32_t>(batch.blocks.size() - 1);
  mail.offset = static_cast<std::uint32_t>(block.size());
  mail.length = static_cast<std::uint32_t>(frameSize);
  appendRecvPacket(block, from.key(), packet);
  batch.mail.push_back(std::move(mail));
  ++mailCount_;
}

MailBatch& Shard::outboxFor(std::uint32_t shard) {
  MailBatch& batch = outbox_[shard];
  batch.shard = shard;
  return batch;
}

void Shard::sendNotice(const Mail& notice) {
  if (notice.to.shard == index_) return deliverNotice(notice);
  outboxFor(notice.to.shard).mail.push_back(notice);
  ++mailCount_;
}

void Shard::sendPacket(Mail packet, std::vector<std::uint8_t> frame) {
  if (packet.to.shard == index_) return deliverPacket(std::move(packet), std::move(frame));
  MailBatch& batch = outboxFor(packet.to.shard);
  std::vector<std::uint8_t>& block = batch.blockFor(frame.size());
  packet.block = static_cast<std::uint32_t>(batch.blocks.size() - 1);
  packet.offset = static_cast<std::uint32_t>(block.size());
  packet.length = static_cast<std::uint32_t>(frame.size());
  block.insert(block.end(), frame.begin(), frame.end());
  batch.mail.push_back(std::move(packet));
  ++mailCount_;
}

std::vector<MailBatch> Shard::takeMail() {
  std::vector<MailBatch> out;
  for (auto& [shard, batch] : outbox_) {
    if (!batch.mail.empty()) out.push_back(std::move(batch));
    batch = MailBatch{shard, {}, {}};
  }
  mailCount_ = 0;
  return out;
}

void Shard::receiveMail(MailBatch batch) {
  for (Mail& mail : batch.mail) {
    if (mail.kind == Mail::Kind::PeerGone) {
      deliverNotice(mail);
      continue;
    }
    auto frame = batch.frameOf(mail);
    deliverPacket(std::move(mail), std::vector<std::uint8_t>(frame.begin(), frame.end()));
  }
}

void Shard::discardMail(MailBatch& batch) {
  for (const Mail& mail : batch.mail) {
    if (mail.kind == Mail::Kind::Packet) memory_.release(queuedCost(mail.length));
  }
  batch.mail.clear();
  batch.blocks.clear();
}

void Shard::deliverNotice(const Mail& notice) {
  if (Connection* connection = find(notice.to.connection)) return connection->notifyPeerGone(notice.about, notice.reason);
  if (auto moved = moved_.find(notice.to.connection); moved != moved_.end()) {
    Mail onward = notice;
    onward.to.shard = moved->second.to;
    sendNotice(onward);
  }
}

void Shard::deliverPacket(Mail packet, std::vector<std::uint8_t> frame) {
  if (Connection* connection = find(packet.to.connection)) {
    connection->noteSender(packet.about);
    connection->countPeerShard(packet.from.shard, packet.about);
    connection->deliverPacket(std::move(frame));
    return;
  }
  // Mail for a connection that moved to another shard follows it.
  if (auto moved = moved_.find(packet.to.connection); moved != moved_.end()) {
    packet.to.shard = moved->second.to;
    return sendPacket(std::move(packet), std::move(frame));
  }
  // The connection left while the packet was on its way: a newer one of the key takes it.
  if (!packet.rerouted) {
    auto where = hub_.directory().find(packet.destination);
    if (where && *where != packet.to) {
      packet.to = *where;
      packet.rerouted = true;
      return sendPacket(std::move(packet), std::move(frame));
    }
  }
  memory_.release(queuedCost(frame.size()));
  metrics_.count(PacketDrop::Gone);
  Mail notice;
  notice.kind = Mail::Kind::PeerGone;
  notice.reason = derp::PeerGoneReason::NotHere;
  notice.to = packet.from;
  notice.about = packet.destination;
  sendNotice(notice);
}

void Shard::trimQueues() {
  MemoryBudget& budget = hub_.budget();
  std::uint64_t requests = budget.trimRequests();
  if (!budget.nearlySpent() && requests == trimRequestsSeen_) return;
  trimRequestsSeen_ = requests;
  std::size_t cap = budget.queueCap(hub_.limits().sendQueueBytes);
  for (auto& [id, connection] : connections_) connection->trimTo(cap);
}

void Shard::restarting(const derp::RestartingMessage& message) {
  std::vector<Connection*> all;
  all.reserve(connections_.size());
  for (auto& [id, connection] : connections_) all.push_back(connection);
  for (Connection* connection : all) connection->restarting(message);
}

}  // namespace velon::relay
