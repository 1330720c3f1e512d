/*
 * Takes one connection from its first byte to its close. receive() picks a parser by phase_, whole
 * frames pass through handleFrames to handleFrame, and replies end in enqueue, which checks the
 * cap and the memory budget before a frame joins the queue. Between leaveShard and joinShard both
 * shard_ and owner_ are null, so the connection must not be fed or sent to then. Ending it only
 * sets state: drop and finishAfterFlush take it off its shard, and the owner acts on it after
 * reading ending().
 */
#include "core/connection.h"

#include <algorithm>
#include <cstring>

#include "core/hub.h"
#include "core/login.h"
#include "core/mesh.h"
#include "core/shard.h"

namespace velon::relay {

namespace derp = tunnelnet::derp;

namespace {

// Each byte is widened before the shift, since a plain promotion to int could shift into the sign
// bit. The bytes 0, 0, 1, 4 give 260.
std::uint32_t bigEndian32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// A buffer that held a large frame is given back once it is empty, so idle clients stay small.
constexpr std::size_t kKeptPartialCapacity = 4 * 1024;
// A client is moved to its peers' shard when most of this many packets in a row went there, and
// at most once in this long.
constexpr std::uint32_t kMoveVotePackets = 512;
// Counting windows that pass without a decision after a move or a request for one: at 512 packets
// or more each, at least 4,096 counted packets.
constexpr std::uint32_t kWindowsAfterMove = 8;

PacketDrop overCapReason(bool packet, bool answer) {
  if (packet) return PacketDrop::QueueFull;
  return answer ? PacketDrop::AnswerQueueFull : PacketDrop::NoticeQueueFull;
}

}  // namespace

// The hub and the budget are kept beside the shard because shard_ is null during a move, when the
// destructor and leaveHub still need them.
Connection::Connection(Shard& shard, ConnectionOwner& owner, Clock::time_point now, Listener listener)
    : shard_(&shard),
      hub_(&shard.hub()),
      budget_(&shard.hub().budget()),
      owner_(&owner),
      listener_(listener),
      id_(shard.newConnectionId()),
      phaseStart_(now),
      head_(std::in_place, kMaxRequestHead),
      bytes_(shard.hub().limits().bytesPerSecond, shard.hub().limits().bytesBurst, now),
      frames_(shard.hub().limits().framesPerSecond, shard.hub().limits().framesBurst, now) {}

// The request is queued from inside the constructor, so the owner's outputReady runs before the
// owner has the finished object and may do no more than schedule.
Connection::Connection(Shard& shard, ConnectionOwner& owner, Clock::time_point now, LinkTarget target)
    : Connection(shard, owner, now) {
  mesh_ = Mesh::Link;
  link_ = std::make_unique<LinkState>();
  link_->target = std::move(target);
  head_.reset();
  std::string request = "GET /derp HTTP/1.1\r\nHost: " + link_->target.hostHeader +
                        "\r\nConnection: Upgrade\r\nUpgrade: DERP\r\n\r\n";
  enqueue(std::vector<std::uint8_t>(request.begin(), request.end()), Kind::MeshNotice, false);
}

// What is still queued holds memory in the budget and must be given back. leaveShard has already
// taken it off the old shard's gauge, so between shards only the budget is left to settle.
Connection::~Connection() {
  leaveHub();
  SendQueue::Freed freed = queue_.clear();
  if (shard_ != nullptr) {
    released(freed);
  } else {
    budget_->unreserve(freed.cost);  // between two shards: straight back to the budget
  }
}

void Connection::leaveHub() {
  if (!inShard_) return;
  inShard_ = false;
  if (shard_ == nullptr) {
    hub_->directory().remove(key_, id_);  // gone between two shards (the relay stops)
    return;
  }
  shard_->detach(*this);
}

// The first reason given stands. A connection already finishing after its flush can still be
// dropped, which gives up what it had left to write.
void Connection::drop(DropReason reason) {
  if (ending_ == Ending::Now) return;
  leaveHub();
  if (shard_ != nullptr) shard_->metrics().count(reason);
  dropReason_ = reason;
  phase_ = Phase::Ending;
  ending_ = Ending::Now;
}

void Connection::finishAfterFlush() {
  if (ending_ != Ending::No) return;
  leaveHub();
  phase_ = Phase::Ending;
  ending_ = Ending::AfterFlush;
}

// inShard_ stays as it is, which is how joinShard tells a move of an attached connection from the
// first join after the login. The queue goes along still charged to the budget; only the shard's
// gauge drops it. moveOut has to run while shard_ is set.
void Connection::leaveShard(std::optional<std::uint32_t> to, Clock::time_point now) {
  if (inShard_) shard_->moveOut(*this, to.value_or(shard_->index()), now);
  shard_->metrics().queuedBytes.subtract(queue_.cost());
  shard_ = nullptr;
  owner_ = nullptr;
}

// Has two ways in. An attached connection is only moved in, keeping its phase; one fresh from the
// login becomes Ready here and then has the frames read that came while it waited.
void Connection::joinShard(Shard& shard, ConnectionOwner& owner, Clock::time_point now) {
  shard_ = &shard;
  owner_ = &owner;
  shard.metrics().queuedBytes.add(queue_.cost());
  if (inShard_) {
    shard.moveIn(*this);
    windowsToSkip_ = kWindowsAfterMove;
    if (!queue_.empty()) owner_->outputReady();
    return;
  }
  if (phase_ != Phase::LoggedIn || ending_ != Ending::No) return;
  ready(now);
  if (!queue_.empty()) owner_->outputReady();
  if (!partial_.empty()) {
    // Moved out first, because receiveFrames takes partial_ for the start of an unfinished frame
    // and may write to it while it reads these bytes.
    std::vector<std::uint8_t> early = std::move(partial_);
    partial_ = {};
    receiveFrames(early, now);
  }
}

void Connection::ready(Clock::time_point now) {
  phase_ = Phase::Ready;
  readySince_ = now;
  nextKeepAlive_ = now + shard_->hub().limits().keepAliveInterval;
  inShard_ = true;
  shard_->attach(*this);
}

void Connection::receive(std::span<const std::uint8_t> bytes, Clock::time_point now) {
  if (ending_ != Ending::No || bytes.empty()) return;
  shard_->metrics().bytesIn.add(bytes.size());
  switch (phase_) {
    case Phase::Request:
      if (link_) return receiveUpgradeAnswer(bytes, now);
      return receiveRequest(bytes, now);
    case Phase::LoggedIn:
      // Kept for the forwarding shard, which handles them once the connection is there.
      partial_.insert(partial_.end(), bytes.begin(), bytes.end());
      return;
    default:
      return receiveFrames(bytes, now);
  }
}

void Connection::receiveRequest(std::span<const std::uint8_t> bytes, Clock::time_point now) {
  auto head = head_->feed(bytes);
  if (!head) {
    respond("400 Bad Request", "text/plain", "bad request\n", true);
    // Counted here because finishAfterFlush, unlike drop, takes no reason; dropReason_ stays
    // empty.
    shard_->metrics().count(DropReason::BadRequest);
    return finishAfterFlush();
  }
  if (!*head) return;
  if (listener_ != Listener::Relay || !(*head)->upgradeDerp || (*head)->target != "/derp") {
    return answerRequest(**head);
  }

  if (!(*head)->fastStart) {
    static constexpr std::string_view kSwitching =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: DERP\r\nConnection: Upgrade\r\n\r\n";
    enqueue(std::vector<std::uint8_t>(kSwitching.begin(), kSwitching.end()), Kind::Notice, false);
  }
  send(derp::FrameType::ServerKey, derp::serverKeyPayload(shard_->hub().identity().publicKey), Kind::Notice);
  phase_ = Phase::Login;
  phaseStart_ = now;
  // A client may send its login together with the request. Those bytes are copied before the reset
  // destroys the reader.
  std::vector<std::uint8_t> early(head_->rest().begin(), head_->rest().end());
  head_.reset();
  if (!early.empty()) receiveFrames(early, now);
}

// An empty configured path switches its document off. On the relay's listener, /derp without an
// upgrade gets 426 whatever the method, while the documents answer GET and HEAD only. A connection
// gets one answer and is then closed.
void Connection::answerRequest(const RequestHead& head) {
  const ServedDocuments& docs = shard_->hub().documents();
  bool read = head.method == "GET" || head.method == "HEAD";
  bool withBody = head.method != "HEAD";
  if (listener_ == Listener::Figures) {
    if (read && !docs.metricsPath.empty() && head.target == docs.metricsPath) {
      respond("200 OK", "text/plain; version=0.0.4; charset=utf-8", toPrometheusText(shard_->hub().snapshot()), withBody);
    } else if (read && !docs.metricsPath.empty() && head.target == docs.metricsPath + ".json") {
      respond("200 OK", "application/json", toWireJson(toJson(shard_->hub().snapshot())), withBody);
    } else {
      respond("404 Not Found", "text/plain", "not found\n", withBody);
    }
  } else if (read && head.target == "/derp/probe") {
    respond("200 OK", "", "", withBody);
  } else if (read && head.target == "/generate_204") {
    respond("204 No Content", "", "", withBody);
  } else if (read && !docs.relayListPath.empty() && head.target == docs.relayListPath) {
    respond("200 OK", "application/json", docs.relayListJson, withBody);
  } else if (head.target == "/derp") {
    respond("426 Upgrade Required", "text/plain", "relay connections must upgrade\n", withBody);
  } else {
    respond("404 Not Found", "text/plain", "not found\n", withBody);
  }
  finishAfterFlush();
}

// Content-Length gives the full body size even when HEAD leaves the body out: a HEAD answered 404
// still says 10, for "not found" and its newline. A 204 carries no such header, as HTTP forbids it
// there.
void Connection::respond(std::string_view status, std::string_view contentType, std::string_view body,
                         bool withBody) {
  std::string text = "HTTP/1.1 " + std::string(status) + "\r\n";
  if (!contentType.empty()) text += "Content-Type: " + std::string(contentType) + "\r\n";
  if (!status.starts_with("204")) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "Connection: close\r\n\r\n";
  if (withBody) text += body;
  enqueue(std::vector<std::uint8_t>(text.begin(), text.end()), Kind::Notice, false);
}

// A waiting partial_ is filled in two steps, first to a whole header and then to exactly one whole
// frame; after that the rest of bytes is read in place. What is left at the end, less than a frame
// or held back by the login, becomes the new partial_.
void Connection::receiveFrames(std::span<const std::uint8_t> bytes, Clock::time_point now) {
  if (!partial_.empty()) {
    // Only what completes the waiting frame is copied; the rest is read where it lies.
    auto take = [&](std::size_t n) {
      n = std::min(n, bytes.size());
      partial_.insert(partial_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      bytes = bytes.subspan(n);
    };
    if (partial_.size() < derp::kFrameHeaderSize) take(derp::kFrameHeaderSize - partial_.size());
    if (partial_.size() < derp::kFrameHeaderSize) return;
    // With its header whole the frame's size is checked (and a frame without payload handled).
    std::size_t used = handleFrames(partial_, now);
    if (ending_ != Ending::No) return;
    if (used == 0) {
      // A result of 0 means the header passed the size check but payload is missing, so the length
      // read here is bounded by maxFrameSize.
      take(derp::kFrameHeaderSize + bigEndian32(partial_.data() + 1) - partial_.size());
      used = handleFrames(partial_, now);
      if (used == 0 || ending_ != Ending::No) return;  // still incomplete, or ended by it
    }
    partial_.clear();
    if (partial_.capacity() > kKeptPartialCapacity) partial_.shrink_to_fit();
  }
  std::size_t used = handleFrames(bytes, now);
  if (ending_ == Ending::No && used < bytes.size()) partial_.assign(bytes.begin() + used, bytes.end());
  // A shard that forwards keeps the connections that log in on it.
  if (phase_ == Phase::LoggedIn && ending_ == Ending::No && shard_->forwards()) {
    // Copied out first, as leaveShard sets both pointers to null. joinShard calls receiveFrames
    // again for bytes left in partial_, but the phase is Ready by then and this branch is not
    // taken twice.
    Shard& shard = *shard_;
    ConnectionOwner& owner = *owner_;
    leaveShard();
    joinShard(shard, owner, now);
  }
}

// Stops at LoggedIn, so frames sent right behind the login wait in partial_ for the forwarding
// shard.
std::size_t Connection::handleFrames(std::span<const std::uint8_t> bytes, Clock::time_point now) {
  const RelayLimits& limits = shard_->hub().limits();
  std::size_t used = 0;
  while (ending_ == Ending::No && phase_ != Phase::LoggedIn && bytes.size() - used >= derp::kFrameHeaderSize) {
    const std::uint8_t* head = bytes.data() + used;
    std::size_t length = bigEndian32(head + 1);
    std::size_t frameSize = derp::kFrameHeaderSize + length;
    // Judged from the header alone, so a frame too large is refused before its payload is
    // collected.
    if (frameSize > limits.maxFrameSize || (phase_ == Phase::Login && length > kMaxClientInfoSize)) {
      drop(link_ ? DropReason::MeshLinkFailed
                 : phase_ == Phase::Login ? DropReason::LoginFailed : DropReason::FrameTooLarge);
      break;
    }
    // An incomplete frame leaves before the rates are asked; a frame arriving in ten pieces is
    // charged once, when whole.
    if (bytes.size() - used < frameSize) break;
    // A relay of the region carries many clients' traffic: a client's rates do not apply to it.
    if (mesh_ == Mesh::None && !bytes_.take(frameSize, now)) {
      drop(DropReason::ByteRate);
      break;
    }
    if (mesh_ == Mesh::None && !frames_.take(1, now)) {
      drop(DropReason::FrameRate);
      break;
    }
    shard_->metrics().framesIn.add();
    handleFrame(head[0], bytes.subspan(used + derp::kFrameHeaderSize, length), now);
    used += frameSize;
  }
  return used;
}

void Connection::handleFrame(std::uint8_t type, std::span<const std::uint8_t> payload, Clock::time_point now) {
  if (link_) return handleLinkFrame(type, payload, now);
  if (phase_ == Phase::Login) {
    if (type != static_cast<std::uint8_t>(derp::FrameType::ClientInfo)) return drop(DropReason::LoginFailed);
    return login(payload, now);
  }
  switch (static_cast<derp::FrameType>(type)) {
    case derp::FrameType::SendPacket: {
      // The payload is the destination key followed by the packet. The first test keeps the
      // subtraction in the second from wrapping below zero.
      if (payload.size() < derp::kKeySize || payload.size() - derp::kKeySize > derp::kMaxPacketSize) {
        return drop(DropReason::BadFrame);
      }
      tunnelnet::NodePublicKey to;
      std::memcpy(to.bytes.data(), payload.data(), derp::kKeySize);
      shard_->forward(*this, to, payload.subspan(derp::kKeySize));
      if (lastRoute_.where && ending_ == Ending::No) countPeerShard(lastRoute_.where->shard, to);
      return;
    }
    case derp::FrameType::Ping: {
      auto data = derp::parsePing(payload);
      if (!data) return drop(DropReason::BadFrame);
      send(derp::FrameType::Pong, *data, Kind::Answer);
      return;
    }
    case derp::FrameType::NotePreferred: {
      auto preferred = derp::parseNotePreferred(payload);
      if (!preferred) return drop(DropReason::BadFrame);
      // Only a change moves the gauge, so a repeated frame is not counted twice, and only for an
      // attached connection.
      if (*preferred != preferred_ && inShard_) {
        if (*preferred) {
          shard_->metrics().homeClients.add();
        } else {
          shard_->metrics().homeClients.subtract();
        }
      }
      preferred_ = *preferred;
      return;
    }
    case derp::FrameType::ForwardPacket:
    case derp::FrameType::WatchConns:
    case derp::FrameType::ClosePeer:
      // Only a relay of the region may; from anyone else the frame is dropped, and counted,
      // as any unknown frame would be skipped: it does no harm ignored.
      if (mesh_ != Mesh::Peer) return shard_->metrics().count(MeshDrop::NotMesh);
      return handleMeshFrame(static_cast<derp::FrameType>(type), payload, now);
    default:
      return;  // keepalives, pongs and types this relay does not know
  }
}

// A majority vote: a packet for the leading shard adds a vote, another takes one away, and at zero
// the next packet names a new leader. Half the window must be left as votes: with a window of 600,
// 450 packets to shard 2 and 150 to the own shard leave 300, just enough to ask for a move.
void Connection::countPeerShard(std::uint32_t shard, const tunnelnet::NodePublicKey& peer) {
  if (mesh_ != Mesh::None) return;  // a mesh connection serves every thread's clients alike
  lastPeer_ = peer;
  if (votes_ == 0) voteShard_ = shard;
  votes_ = voteShard_ == shard ? votes_ + 1 : votes_ - 1;
  // Each connection counts a window of its own length: two peers that talk to each other then
  // rarely decide at the same moment (and swap shards instead of meeting).
  std::uint32_t window = kMoveVotePackets + static_cast<std::uint32_t>(id_ * 0x9e3779b97f4a7c15ULL >> 55);
  // window lies between 512 and 1,023, since the shift leaves 9 bits of the product.
  if (++packetsCounted_ < window) return;
  bool elsewhere = voteShard_ != shard_->index() && votes_ * 2 >= window;
  packetsCounted_ = votes_ = 0;
  if (windowsToSkip_ > 0) {
    --windowsToSkip_;
    return;
  }
  if (!elsewhere || owner_ == nullptr) return;
  // The peer may have come here meanwhile (it decided first): then there is nothing to win.
  auto peerNow = hub_->directory().find(lastPeer_);
  if (!peerNow || peerNow->shard != voteShard_ || !hub_->canTake(voteShard_, shard_->index())) return;
  // Set at the request already, so an owner that does not move the connection is not asked again
  // at the next window.
  windowsToSkip_ = kWindowsAfterMove;
  owner_->moveRequested(voteShard_);
}

// Queues the answer but does not attach the connection: that waits for joinShard on the forwarding
// shard. ServerInfo is a Notice and so cannot be refused for want of room.
void Connection::login(std::span<const std::uint8_t> payload, Clock::time_point now) {
  auto accepted = acceptLogin(payload, shard_->hub().identity(), derp::kServerInfoJson);
  if (!accepted) return drop(DropReason::LoginFailed);
  key_ = accepted->clientKey;
  switch (meshClaimOf(accepted->json, shard_->hub().meshKey())) {
    case MeshClaim::Wrong:
      return drop(DropReason::MeshKeyWrong);
    case MeshClaim::Proven:
      mesh_ = Mesh::Peer;
      if (owner_ != nullptr) owner_->provedMesh();
      break;
    case MeshClaim::None:
      break;
  }
  send(derp::FrameType::ServerInfo, accepted->serverInfo, Kind::Notice);
  shard_->metrics().logins.add();
  phase_ = Phase::LoggedIn;
  phaseStart_ = now;
}

void Connection::send(derp::FrameType type, std::span<const std::uint8_t> payload, Kind kind) {
  enqueue(derp::encodeFrame(type, payload), kind, false);
}

// Notices skip the cap and are charged regardless; other kinds can be refused by the cap, by an
// ending connection or by the budget. With charged set the cost is reserved already, so a refusal
// must release it here or the budget would lose it for good.
bool Connection::enqueue(std::vector<std::uint8_t> frame, Kind kind, bool charged) {
  std::size_t cost = queuedCost(frame.size());
  MemoryLease& lease = shard_->memory();
  ShardMetrics& metrics = shard_->metrics();
  if (kind == Kind::Notice || kind == Kind::MeshNotice) {
    if (!charged) lease.chargeAlways(cost);
  } else {
    // A connection on its way out takes nothing more but the relay's own last words.
    bool refused = ending_ != Ending::No;
    std::size_t ownCap = shard_->hub().limits().sendQueueBytes;
    std::size_t cap = budget_->queueCap(ownCap);
    if (!refused && queue_.cost() + cost > cap) {
      refused = true;
      if (mesh_ == Mesh::Link && kind == Kind::Packet && queue_.cost() + cost > ownCap) {
        metrics.count(MeshDrop::LinkQueueFull);
      } else {
        // With an own cap of 100 lowered to 40 by the budget, a frame of 20 behind 30 queued is
        // counted under MemoryBudget; behind 90 it exceeds the own cap too and counts as a full
        // queue.
        metrics.count(queue_.cost() + cost > ownCap ? overCapReason(kind == Kind::Packet, kind == Kind::Answer)
                                                    : PacketDrop::MemoryBudget);
      }
    }
    if (refused) {
      if (charged) lease.release(cost);
      return false;
    }
    if (!charged && !lease.charge(cost)) {
      metrics.count(PacketDrop::MemoryBudget);
      budget_->askToTrim();
      return false;
    }
  }
  // The flag marks what trimTo may give up; notices are not among it.
  queue_.push(std::move(frame), kind != Kind::Notice && kind != Kind::MeshNotice);
  metrics.queuedBytes.add(cost);
  metrics.queueHighWaterBytes.raiseTo(queue_.cost());
  metrics.queueHighWaterFrames.raiseTo(queue_.frames());
  if (owner_ != nullptr) owner_->outputReady();
  if (kind == Kind::MeshNotice && queue_.noticeCost() > shard_->hub().meshBacklogCap()) {
    dropFromNotice(DropReason::MeshBacklog);
  }
  return true;
}

void Connection::released(const SendQueue::Freed& freed) {
  if (freed.cost == 0) return;
  shard_->metrics().queuedBytes.subtract(freed.cost);
  shard_->memory().release(freed.cost);
}

// The frame's cost is handed over with it: on false, enqueue has released it already and the
// caller must not.
bool Connection::deliverPacket(std::vector<std::uint8_t> frame) {
  if (!enqueue(std::move(frame), Kind::Packet, true)) return false;
  shard_->metrics().packetsForwarded.add();
  return true;
}

void Connection::dropFromNotice(DropReason reason) {
  if (ending_ != Ending::No) return;
  drop(reason);
  if (owner_ != nullptr) owner_->outputReady();
}

void Connection::notifyPeerGone(const tunnelnet::NodePublicKey& peer, derp::PeerGoneReason reason) {
  // Another relay learns of its clients' peers from its own watch, not from notices.
  if (mesh_ != Mesh::None) return;
  // The kind decides which counter takes a refusal at the client's own cap: AnswerQueueFull for
  // NotHere, NoticeQueueFull otherwise.
  send(derp::FrameType::PeerGone, derp::peerGonePayload({peer, reason}),
       reason == derp::PeerGoneReason::NotHere ? Kind::Answer : Kind::PeerNotice);
}

// Once full, the set ignores new senders; inserting a known one changes nothing, so it stays
// within kMaxSendersTracked.
void Connection::noteSender(const tunnelnet::NodePublicKey& sender) {
  if (senders_.size() < kMaxSendersTracked || senders_.contains(sender)) senders_.insert(sender);
}

void Connection::restarting(const derp::RestartingMessage& message) {
  if (ending_ != Ending::No) return;
  // The relay a link goes to is not this one's client: it only sees the link close.
  if (mesh_ != Mesh::Link) send(derp::FrameType::Restarting, derp::restartingPayload(message), Kind::Notice);
  finishAfterFlush();
}

void Connection::trimTo(std::size_t cap) {
  SendQueue::Freed freed = queue_.trim(cap);
  if (freed.frames == 0) return;
  shard_->metrics().count(PacketDrop::MemoryBudget, freed.frames);
  released(freed);
}

void Connection::wrote(std::size_t n) {
  SendQueue::Freed freed = queue_.consume(n);
  shard_->metrics().bytesOut.add(n);
  shard_->metrics().framesOut.add(freed.frames);
  released(freed);
}

// max() means no timer is wanted: a logged-in connection waits for its shard and an ending one for
// its owner.
Connection::Clock::time_point Connection::nextWake() const {
  if (shard_ == nullptr) return Clock::time_point::max();
  const RelayLimits& limits = shard_->hub().limits();
  switch (phase_) {
    case Phase::Request:
      return phaseStart_ + limits.upgradeDeadline;
    case Phase::Login:
      return phaseStart_ + limits.loginDeadline;
    case Phase::Ready:
      if (link_) return std::min(link_->nextPing, link_->lastHeard + shard_->hub().meshTiming().silenceLimit);
      return nextKeepAlive_;
    case Phase::LoggedIn:
    case Phase::Ending:
      break;
  }
  return Clock::time_point::max();
}

// May be called early; it then does nothing. A link's silence is checked before its ping, so a
// link past the limit is dropped instead of pinged again.
void Connection::onTimer(Clock::time_point now) {
  if (ending_ != Ending::No || now < nextWake()) return;
  switch (phase_) {
    case Phase::Request:
      return drop(link_ ? DropReason::MeshLinkFailed : DropReason::UpgradeTimeout);
    case Phase::Login:
      return drop(link_ ? DropReason::MeshLinkFailed : DropReason::LoginTimeout);
    case Phase::Ready:
      if (link_) {
        const MeshTiming& timing = shard_->hub().meshTiming();
        if (now >= link_->lastHeard + timing.silenceLimit) return drop(DropReason::MeshLinkSilent);
        if (now >= link_->nextPing) {
          std::uint64_t n = ++link_->pings;
          derp::PingData data{};
          // The count goes out low byte first: ping 258 starts 2, 1, 0.
          for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(n >> (8 * i));
          send(derp::FrameType::Ping, data, Kind::MeshNotice);
          link_->nextPing = now + timing.pingInterval;
        }
        return;
      }
      // Queued frames keep the path alive already, and a keepalive behind them would only
      // pile up at a client that does not read.
      if (queue_.empty()) send(derp::FrameType::KeepAlive, {}, Kind::Notice);
      // Moved on even when nothing was sent, or nextWake would stay in the past and the timer
      // would be due again at once.
      nextKeepAlive_ = now + shard_->hub().limits().keepAliveInterval;
      return;
    case Phase::LoggedIn:
    case Phase::Ending:
      return;
  }
}

}  // namespace velon::relay
