/*
 * Routes packets and notices between connections. The sender's shard looks the key up in the hub's
 * directory, builds the frame, and either hands it to a connection of its own at once or queues it
 * in outbox_ for the shard that has the target, where receiveMail leads into the same delivery
 * code. A packet frame is charged to the memory budget when it is built, so a path that drops it
 * has to release that charge. Connections may move or leave while mail is under way: moved_ and a
 * second directory lookup catch such mail.
 */
#include "core/shard.h"

#include <cstring>

#include "core/connection.h"
#include "core/send_queue.h"

namespace velon::relay {

namespace derp = tunnelnet::derp;

namespace {

// Writes the type byte, then the length as four bytes with the highest first: 300 becomes 0, 0, 1,
// 44. The length counts what follows the header, so the caller must append exactly that many bytes
// next.
void appendPacketHeader(std::vector<std::uint8_t>& out, derp::FrameType type, std::size_t length) {
  std::uint8_t header[derp::kFrameHeaderSize] = {static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(length >> 24),
                                                 static_cast<std::uint8_t>(length >> 16),
                                                 static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  out.insert(out.end(), header, header + sizeof header);
}

// Has to agree with what the two append functions write, because the result is charged and
// recorded as the mail's length before the frame exists. A link's frame names source and
// destination, a client's only the source.
std::size_t packetFrameSize(bool link, std::size_t packet) {
  return derp::kFrameHeaderSize + (link ? 2 : 1) * derp::kKeySize + packet;
}

bool isForwardFrame(std::span<const std::uint8_t> frame) {
  return !frame.empty() && frame[0] == static_cast<std::uint8_t>(derp::FrameType::ForwardPacket);
}

// The packet a RecvPacket or ForwardPacket frame carries.
std::span<const std::uint8_t> packetOf(std::span<const std::uint8_t> frame) {
  // subspan does not check its bounds, so the frame must hold the header and its keys in full, as
  // those built by the append functions do.
  return frame.subspan(derp::kFrameHeaderSize + (isForwardFrame(frame) ? 2 : 1) * derp::kKeySize);
}

}  // namespace

void appendRecvPacket(std::vector<std::uint8_t>& out, const tunnelnet::NodePublicKey& source,
                      std::span<const std::uint8_t> packet) {
  appendPacketHeader(out, derp::FrameType::RecvPacket, derp::kKeySize + packet.size());
  out.insert(out.end(), source.bytes.begin(), source.bytes.end());
  out.insert(out.end(), packet.begin(), packet.end());
}

void appendForwardPacket(std::vector<std::uint8_t>& out, const tunnelnet::NodePublicKey& source,
                         const tunnelnet::NodePublicKey& destination, std::span<const std::uint8_t> packet) {
  appendPacketHeader(out, derp::FrameType::ForwardPacket, 2 * derp::kKeySize + packet.size());
  out.insert(out.end(), source.bytes.begin(), source.bytes.end());
  out.insert(out.end(), destination.bytes.begin(), destination.bytes.end());
  out.insert(out.end(), packet.begin(), packet.end());
}

Shard::Shard(Hub& hub, std::uint32_t index, Role role)
    : hub_(hub), index_(index), role_(role), memory_(hub.budget(), hub.leaseChunk()) {
  hub_.enlist(*this);
}

Shard::~Shard() {
  // Packets still queued hold charges. They go back here, while memory_ still exists: members are
  // destroyed only after this body has run.
  for (auto& [shard, batch] : outbox_) discardMail(batch);
  hub_.unlist(*this);
}

void Shard::attach(Connection& connection) {
  // Entered before anything is announced, so that mail sent in answer to the announcement finds
  // the connection. Mesh connections are entered too, since notices and forwarded packets reach
  // them by id.
  connections_[connection.id()] = &connection;
  switch (connection.mesh()) {
    case Connection::Mesh::Link:
      hub_.meshLinkUp(connection.linkPeer());
      return;
    case Connection::Mesh::Peer:
      return;  // another relay, not a client: nobody sends it packets
    case Connection::Mesh::None:
      return attachClient(connection);
  }
}

void Shard::attachClient(Connection& connection) {
  metrics_.clients.add();
  auto links = hub_.directory().add(connection.key(), {index_, connection.id()});
  // The key may have moved here from another relay that has not noticed yet: that one closes
  // its connection of the key, so that its own clients reach this one.
  for (const Location& link : links) {
    Mail ask;
    ask.kind = Mail::Kind::ClosePeer;
    ask.to = link;
    ask.about = connection.key();
    sendNotice(ask);
  }
  // Told only after the directory has the key, so a relay that answers by forwarding a packet
  // finds the client through findLocal.
  tellWatchers(connection.key(), Mail::Kind::Present);
}

void Shard::tellWatchers(const tunnelnet::NodePublicKey& key, Mail::Kind kind) {
  for (const Location& watcher : hub_.watchers()) {
    Mail notice;
    notice.kind = kind;
    notice.to = watcher;
    notice.about = key;
    sendNotice(notice);
  }
}

void Shard::detach(Connection& connection) {
  // The map entry decides whether there is anything to undo: a second call, or one after moveOut,
  // finds none and leaves the figures and the directory alone.
  if (connections_.erase(connection.id()) == 0) return;
  switch (connection.mesh()) {
    case Connection::Mesh::Link:
      for (const auto& key : connection.reportedKeys()) hub_.directory().remove(key, connection.id());
      hub_.meshLinkDown(connection.linkPeer());
      return;
    case Connection::Mesh::Peer:
      if (connection.watching()) hub_.removeWatcher({index_, connection.id()});
      return;
    case Connection::Mesh::None:
      return detachClient(connection);
  }
}

void Shard::detachClient(Connection& connection) {
  metrics_.clients.subtract();
  if (connection.preferred()) metrics_.homeClients.subtract();
  auto removed = hub_.directory().remove(connection.key(), connection.id());
  if (!removed.found) return;
  // Watchers follow only the clients of this relay, so they hear Absent once no local connection
  // of the key is left, even if a link still leads to it.
  if (!removed.localLeft) tellWatchers(connection.key(), Mail::Kind::Absent);
  // While another connection of the key stays (here, or at another relay of the region), it
  // takes over and nobody is told.
  if (removed.anyLeft) return;
  // The senders were noted as their packets were delivered. Each is looked up again here, as it
  // may have moved or left since.
  for (const auto& sender : connection.senders()) {
    auto where = hub_.directory().find(sender);
    if (!where || where->link) continue;  // a relay of the region tells its own clients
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

// Leaves the directory alone: until moveIn relocates the key, lookups still name this shard, and
// the note in moved_ passes their mail on.
void Shard::moveOut(Connection& connection, std::uint32_t to, std::chrono::steady_clock::time_point now) {
  if (connections_.erase(connection.id()) == 0) return;
  metrics_.clients.subtract();
  if (connection.preferred()) metrics_.homeClients.subtract();
  // A move to this same shard leaves no note: once the connection was gone, deliverNotice would
  // follow the note back to itself without end.
  if (to != index_) moved_[connection.id()] = {to, now};
}

void Shard::moveIn(Connection& connection) {
  connections_[connection.id()] = &connection;
  // Matters for a connection that returns, say from shard 0 to 1 and back to 0. With the old note
  // kept, mail arriving after it closed would go from 0 to 1, whose own note sends it back to 0.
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
  // Read before the lookup. If the version goes from 7 to 8 in between, the route is stored with 7
  // and the next packet looks again; read afterwards, an old location could pass for a current
  // one.
  std::uint64_t version = hub_.directory().version();
  if (route.version != version || route.to != to) route = {to, hub_.directory().find(to), version};
  const std::optional<Location>& where = route.where;
  // An empty result is kept in the route as well, so further packets to the same absent key are
  // answered without a search while the version stands.
  if (!where) {
    metrics_.count(PacketDrop::NotHere);
    from.notifyPeerGone(to, derp::PeerGoneReason::NotHere);
    return;
  }
  Mail mail;
  mail.to = *where;
  mail.destination = to;
  mail.about = from.key();
  // The way back: deliverPacket sends PeerGone to this location if the target turns out to have
  // left.
  mail.from = {index_, from.id()};
  dispatchPacket(std::move(mail), where->link, packet);
}

void Shard::forwardFromMesh(Connection& from, const tunnelnet::NodePublicKey& source,
                            const tunnelnet::NodePublicKey& to, std::span<const std::uint8_t> packet) {
  // One hop: a packet that came over the mesh goes to a client here or nowhere, never on to
  // another relay, so relays that disagree for a moment about where a key is cannot loop it.
  auto where = hub_.directory().findLocal(to);
  if (!where) return metrics_.count(MeshDrop::NotHere);
  Mail mail;
  mail.to = *where;
  mail.destination = to;
  mail.about = source;
  mail.from = {index_, from.id()};
  // Keeps the one-hop rule after this call too: if the client has left by delivery, deliverPacket
  // looks only for another local connection, and sends no PeerGone.
  mail.fromMesh = true;
  dispatchPacket(std::move(mail), false, packet);
}

void Shard::dispatchPacket(Mail mail, bool toLink, std::span<const std::uint8_t> packet) {
  std::size_t frameSize = packetFrameSize(toLink, packet.size());
  // Charged here, where it is made; released by whichever shard writes or drops it.
  if (!memory_.charge(queuedCost(frameSize))) {
    metrics_.count(PacketDrop::MemoryBudget);
    hub_.budget().askToTrim();
    return;
  }
  // Reads mail by reference, so it has to run before mail is moved away, in the local branch and
  // in the outbox branch alike.
  auto append = [&](std::vector<std::uint8_t>& out) {
    if (toLink) {
      appendForwardPacket(out, mail.about, mail.destination, packet);
    } else {
      appendRecvPacket(out, mail.about, packet);
    }
  };
  if (mail.to.shard == index_) {
    std::vector<std::uint8_t> frame;
    frame.reserve(frameSize);
    append(frame);
    return deliverPacket(std::move(mail), std::move(frame));
  }
  MailBatch& batch = outboxFor(mail.to.shard);
  std::vector<std::uint8_t>& block = batch.blockFor(frameSize);
  // The block in use is the last of the batch. Its size is read before the frame goes in: with 500
  // bytes there and a frame of 165, the offset is 500 and the block ends at 665.
  mail.block = static_cast<std::uint32_t>(batch.blocks.size() - 1);
  mail.offset = static_cast<std::uint32_t>(block.size());
  mail.length = static_cast<std::uint32_t>(frameSize);
  append(block);
  batch.mail.push_back(std::move(mail));
  ++mailCount_;
}

void Shard::watch(Connection& watcher) {
  // Registered first, then the directory read: a client logging in meanwhile is reported by
  // one of the two or by both (a second report of a key is harmless).
  hub_.addWatcher({index_, watcher.id()});
  for (const auto& key : hub_.directory().localKeys()) {
    watcher.notifyPresence(key, true);
    // A notification can itself bring the watcher to its end; the remaining keys would then be
    // reported to nobody.
    if (watcher.ending() != Connection::Ending::No) return;
  }
}

void Shard::linkReport(Connection& link, const tunnelnet::NodePublicKey& key, bool present) {
  auto& reported = link.reportedKeys();
  // The last field marks the location as a link, which makes forward build a ForwardPacket frame
  // for it.
  Location where{index_, link.id(), true};
  if (!present) {
    // A key this link has not reported is ignored, so the directory and the hub's count stay as
    // they were.
    if (reported.erase(key) == 0) return;
    hub_.directory().remove(key, link.id());
  } else {
    if (!reported.contains(key)) {
      // The limit holds for new keys only: a link that is at the limit can still report a key it
      // already has.
      if (reported.size() >= kMaxKeysPerMeshPeer) return metrics_.count(MeshDrop::TooManyKeys);
      reported.insert(key);
    }
    // Reported again: the key logged in there again, and that relay is now the newest for it.
    hub_.directory().report(key, where);
  }
  hub_.meshKeys(link.linkPeer(), reported.size());
}

// Closes nothing itself. The notice carries the time to the shard that has the connection, where
// closeIfStale decides; a refusal is counted as ClosePeerIgnored.
void Shard::closeStale(const tunnelnet::NodePublicKey& key, std::chrono::steady_clock::time_point at) {
  for (const Location& where : hub_.directory().localConnections(key)) {
    Mail close;
    close.kind = Mail::Kind::CloseStale;
    close.to = where;
    close.about = key;
    close.at = at;
    sendNotice(close);
  }
}

MailBatch& Shard::outboxFor(std::uint32_t shard) {
  MailBatch& batch = outbox_[shard];
  // Set on each call because operator[] may just have created an empty batch. The returned
  // reference survives later insertions, as unordered_map does not move its elements.
  batch.shard = shard;
  return batch;
}

void Shard::sendNotice(const Mail& notice) {
  // Delivered within this call, so the target may act before sendNotice returns. Mail for another
  // shard waits for takeMail.
  if (notice.to.shard == index_) return deliverNotice(notice);
  outboxFor(notice.to.shard).mail.push_back(notice);
  ++mailCount_;
}

// The frame arrives charged and the charge travels with it, so none is made here. Block, offset
// and length are written anew: in a packet that came by mail they still refer to the batch it
// arrived in.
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
    // The entry stays in the map and gets a fresh batch, because the content of a moved-from one
    // is unspecified and new mail is appended to it.
    batch = MailBatch{shard, {}, {}};
  }
  mailCount_ = 0;
  return out;
}

void Shard::receiveMail(MailBatch batch) {
  for (Mail& mail : batch.mail) {
    if (mail.kind != Mail::Kind::Packet) {
      deliverNotice(mail);
      continue;
    }
    // A view into the batch's blocks; the bytes are copied because the connection's queue needs a
    // frame of its own that outlives the batch.
    auto frame = batch.frameOf(mail);
    deliverPacket(std::move(mail), std::vector<std::uint8_t>(frame.begin(), frame.end()));
  }
}

void Shard::discardMail(MailBatch& batch) {
  for (const Mail& mail : batch.mail) {
    // Notices were not charged. For a packet, length is the frame size its charge was worked out
    // from, and clearing the lists below keeps a second call from releasing it twice.
    if (mail.kind == Mail::Kind::Packet) memory_.release(queuedCost(mail.length));
  }
  batch.mail.clear();
  batch.blocks.clear();
}

void Shard::deliverNotice(const Mail& notice) {
  Connection* connection = find(notice.to.connection);
  if (connection == nullptr) {
    // A move keeps the connection's id, so only the shard changes. A notice for a connection that
    // has simply left is dropped: it concerned that connection, not its key.
    if (auto moved = moved_.find(notice.to.connection); moved != moved_.end()) {
      Mail onward = notice;
      onward.to.shard = moved->second.to;
      sendNotice(onward);
    }
    return;
  }
  switch (notice.kind) {
    case Mail::Kind::PeerGone:
      return connection->notifyPeerGone(notice.about, notice.reason);
    case Mail::Kind::Present:
    case Mail::Kind::Absent:
      return connection->notifyPresence(notice.about, notice.kind == Mail::Kind::Present);
    case Mail::Kind::ClosePeer:
      return connection->askToClose(notice.about);
    case Mail::Kind::CloseStale:
      if (!connection->closeIfStale(notice.at)) metrics_.count(MeshDrop::ClosePeerIgnored);
      return;
    case Mail::Kind::Packet:
      return;
  }
}

void Shard::deliverPacket(Mail packet, std::vector<std::uint8_t> frame) {
  if (Connection* connection = find(packet.to.connection)) {
    bool toLink = connection->mesh() == Connection::Mesh::Link;
    if (toLink != isForwardFrame(frame)) {
      // Sent on after its connection went, to a connection of the other kind: a link takes the
      // packet with its destination, a client without.
      std::vector<std::uint8_t> other;
      // Points into frame, which must therefore stay untouched until the other form has been
      // built.
      std::span<const std::uint8_t> bytes = packetOf(frame);
      other.reserve(packetFrameSize(toLink, bytes.size()));
      if (toLink) {
        appendForwardPacket(other, packet.about, packet.destination, bytes);
      } else {
        appendRecvPacket(other, packet.about, bytes);
      }
      // The two forms differ by one key, so the charge is exchanged. With the old one released
      // first, the budget need not hold both, and if the new charge fails nothing is owed and the
      // packet can just be dropped.
      memory_.release(queuedCost(frame.size()));
      if (!memory_.charge(queuedCost(other.size()))) {
        metrics_.count(PacketDrop::MemoryBudget);
        return;
      }
      frame = std::move(other);
    }
    // For clients only: the senders noted here are the ones detachClient tells when this client
    // leaves.
    if (connection->mesh() == Connection::Mesh::None) {
      connection->noteSender(packet.about);
      connection->countPeerShard(packet.from.shard, packet.about);
    }
    if (connection->deliverPacket(std::move(frame))) {
      if (toLink) metrics_.meshPacketsSent.add();
      if (packet.fromMesh) metrics_.meshPacketsReceived.add();
    }
    return;
  }
  // Mail for a connection that moved to another shard follows it.
  if (auto moved = moved_.find(packet.to.connection); moved != moved_.end()) {
    packet.to.shard = moved->second.to;
    return sendPacket(std::move(packet), std::move(frame));
  }
  // The connection left while the packet was on its way: a newer one of the key takes it.
  if (!packet.rerouted) {
    auto where = packet.fromMesh ? hub_.directory().findLocal(packet.destination)
                                 : hub_.directory().find(packet.destination);
    if (where && *where != packet.to) {
      packet.to = *where;
      packet.rerouted = true;
      return sendPacket(std::move(packet), std::move(frame));
    }
  }
  memory_.release(queuedCost(frame.size()));
  metrics_.count(PacketDrop::Gone);
  if (packet.fromMesh) return;  // the relay that forwarded it has nobody to tell
  Mail notice;
  notice.kind = Mail::Kind::PeerGone;
  notice.reason = derp::PeerGoneReason::NotHere;
  // The sender may have moved meanwhile; its old shard then passes this notice on through moved_.
  notice.to = packet.from;
  notice.about = packet.destination;
  sendNotice(notice);
}

void Shard::trimQueues() {
  MemoryBudget& budget = hub_.budget();
  std::uint64_t requests = budget.trimRequests();
  // Passes over the queues only when the budget is nearly spent or a request has come since the
  // last pass. The number noted is the one read above, so a request made during the trimming still
  // starts another pass.
  if (!budget.nearlySpent() && requests == trimRequestsSeen_) return;
  trimRequestsSeen_ = requests;
  std::size_t cap = budget.queueCap(hub_.limits().sendQueueBytes);
  for (auto& [id, connection] : connections_) connection->trimTo(cap);
}

void Shard::restarting(const derp::RestartingMessage& message) {
  // Works on a copy of the pointers: a connection that detaches during its call erases its entry
  // in connections_, which would invalidate an iterator standing on it.
  std::vector<Connection*> all;
  all.reserve(connections_.size());
  for (auto& [id, connection] : connections_) all.push_back(connection);
  for (Connection* connection : all) connection->restarting(message);
}

}  // namespace velon::relay
