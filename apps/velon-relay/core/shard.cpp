#include "core/shard.h"

#include <cstring>

#include "core/connection.h"
#include "core/send_queue.h"

namespace velon::relay {

namespace derp = tunnelnet::derp;

std::vector<std::uint8_t> recvPacketFrame(const tunnelnet::NodePublicKey& source, std::span<const std::uint8_t> packet) {
  std::vector<std::uint8_t> frame(derp::kFrameHeaderSize + derp::kKeySize + packet.size());
  auto length = static_cast<std::uint32_t>(derp::kKeySize + packet.size());
  frame[0] = static_cast<std::uint8_t>(derp::FrameType::RecvPacket);
  frame[1] = static_cast<std::uint8_t>(length >> 24);
  frame[2] = static_cast<std::uint8_t>(length >> 16);
  frame[3] = static_cast<std::uint8_t>(length >> 8);
  frame[4] = static_cast<std::uint8_t>(length);
  std::memcpy(frame.data() + derp::kFrameHeaderSize, source.bytes.data(), derp::kKeySize);
  if (!packet.empty()) std::memcpy(frame.data() + derp::kFrameHeaderSize + derp::kKeySize, packet.data(), packet.size());
  return frame;
}

Shard::Shard(Hub& hub, std::uint32_t index, Role role)
    : hub_(hub), index_(index), role_(role), memory_(hub.budget(), hub.leaseChunk()) {
  hub_.enlist(*this);
}

Shard::~Shard() {
  for (auto& [shard, mail] : outbox_) discardMail(mail);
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
    route(std::move(notice));
  }
}

Connection* Shard::find(std::uint64_t id) const {
  auto it = connections_.find(id);
  return it == connections_.end() ? nullptr : it->second;
}

void Shard::forward(Connection& from, const tunnelnet::NodePublicKey& to, std::span<const std::uint8_t> packet) {
  auto where = hub_.directory().find(to);
  if (!where) {
    metrics_.count(PacketDrop::NotHere);
    from.notifyPeerGone(to, derp::PeerGoneReason::NotHere);
    return;
  }
  Mail mail;
  mail.frame = recvPacketFrame(from.key(), packet);
  // Charged here, where it is made; released by whichever shard writes or drops it.
  if (!memory_.charge(queuedCost(mail.frame.size()))) {
    metrics_.count(PacketDrop::MemoryBudget);
    hub_.budget().askToTrim();
    return;
  }
  mail.to = *where;
  mail.destination = to;
  mail.about = from.key();
  mail.from = {index_, from.id()};
  route(std::move(mail));
}

void Shard::route(Mail mail) {
  if (mail.to.shard == index_) return deliver(std::move(mail));
  outbox_[mail.to.shard].push_back(std::move(mail));
  ++mailCount_;
}

std::vector<MailBatch> Shard::takeMail() {
  std::vector<MailBatch> out;
  for (auto& [shard, mail] : outbox_) {
    if (!mail.empty()) out.push_back({shard, std::move(mail)});
    mail = {};
  }
  mailCount_ = 0;
  return out;
}

void Shard::receiveMail(std::vector<Mail> mail) {
  for (Mail& m : mail) deliver(std::move(m));
}

void Shard::discardMail(std::vector<Mail>& mail) {
  for (const Mail& m : mail) {
    if (m.kind == Mail::Kind::Packet) memory_.release(queuedCost(m.frame.size()));
  }
  mail.clear();
}

void Shard::deliver(Mail mail) {
  Connection* connection = find(mail.to.connection);
  if (mail.kind == Mail::Kind::PeerGone) {
    if (connection) connection->notifyPeerGone(mail.about, mail.reason);
    return;
  }
  if (connection) {
    connection->noteSender(mail.about);
    connection->deliverPacket(std::move(mail.frame));
    return;
  }
  // The connection left while the packet was on its way: a newer one of the key takes it.
  if (!mail.rerouted) {
    auto where = hub_.directory().find(mail.destination);
    if (where && *where != mail.to) {
      mail.to = *where;
      mail.rerouted = true;
      return route(std::move(mail));
    }
  }
  memory_.release(queuedCost(mail.frame.size()));
  metrics_.count(PacketDrop::Gone);
  Mail notice;
  notice.kind = Mail::Kind::PeerGone;
  notice.reason = derp::PeerGoneReason::NotHere;
  notice.to = mail.from;
  notice.about = mail.destination;
  route(std::move(notice));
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
