// The mesh side of a connection: a relay of the region that logged in here with the region's
// key (it watches this relay's clients, forwards packets to them, and says when a key has moved
// to it), and this relay's own link to another relay (it logs in there, watches, and carries
// packets for the keys reported there).

#include <cstring>

#include "core/connection.h"
#include "core/hub.h"
#include "core/mesh.h"
#include "core/shard.h"

namespace velon::relay {

namespace derp = tunnelnet::derp;

void Connection::handleMeshFrame(derp::FrameType type, std::span<const std::uint8_t> payload, Clock::time_point now) {
  switch (type) {
    case derp::FrameType::ForwardPacket: {
      // The length is compared with two keys first, because the subtraction on unsigned sizes
      // would otherwise wrap to a huge number for a short payload. A payload of exactly two keys
      // passes and forwards an empty packet.
      if (payload.size() < 2 * derp::kKeySize || payload.size() - 2 * derp::kKeySize > derp::kMaxPacketSize) {
        return drop(DropReason::BadFrame);
      }
      tunnelnet::NodePublicKey source, destination;
      std::memcpy(source.bytes.data(), payload.data(), derp::kKeySize);
      std::memcpy(destination.bytes.data(), payload.data() + derp::kKeySize, derp::kKeySize);
      return shard_->forwardFromMesh(*this, source, destination, payload.subspan(2 * derp::kKeySize));
    }
    case derp::FrameType::WatchConns:
      // A repeated request is ignored, so the connection is handed to the shard as a watcher once.
      // The flag is set before the call because notifyPresence() sends nothing while it is false.
      if (watching_) return;
      watching_ = true;
      return shard_->watch(*this);
    case derp::FrameType::ClosePeer: {
      auto key = derp::parseKeyPayload(payload);
      if (!key) return drop(DropReason::BadFrame);
      return shard_->closeStale(*key, now);
    }
    default:
      return;
  }
}

void Connection::notifyPresence(const tunnelnet::NodePublicKey& key, bool present) {
  if (!watching_ || ending_ != Ending::No) return;
  if (present) {
    send(derp::FrameType::PeerPresent, derp::keyPayload(key), Kind::MeshNotice);
  } else {
    send(derp::FrameType::PeerGone, derp::peerGonePayload({key, derp::PeerGoneReason::Disconnected}), Kind::MeshNotice);
  }
}

void Connection::askToClose(const tunnelnet::NodePublicKey& key) {
  // Only a link that has finished its login can ask; at any other moment the request is dropped
  // silently, not kept for later.
  if (mesh_ != Mesh::Link || phase_ != Phase::Ready || ending_ != Ending::No) return;
  send(derp::FrameType::ClosePeer, derp::keyPayload(key), Kind::MeshNotice);
}

// True means the caller is finished with this connection: it was closed here, or it is not one to
// close (a mesh connection, not ready yet, or already ending). False means it logged in less than
// the grace time before the given moment and stays open; an age of exactly the grace time is
// closed.
bool Connection::closeIfStale(Clock::time_point at) {
  if (mesh_ != Mesh::None || phase_ != Phase::Ready || ending_ != Ending::No) return true;
  if (at - readySince_ < shard_->hub().meshTiming().closePeerGrace) return false;
  dropFromNotice(DropReason::MovedElsewhere);
  return true;
}

void Connection::receiveUpgradeAnswer(std::span<const std::uint8_t> bytes, Clock::time_point now) {
  static constexpr std::string_view kEnd = "\r\n\r\n";
  std::size_t before = link_->answer.size();
  link_->answer.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The end mark can be split between two reads, so the search goes back three bytes into what was
  // already held. With 100 bytes held before, it starts at 97, the earliest place where a mark
  // containing a new byte can begin; earlier bytes are not searched again.
  std::size_t end = link_->answer.find(kEnd, before >= kEnd.size() ? before - kEnd.size() + 1 : 0);
  if (end == std::string::npos) {
    if (link_->answer.size() > kMaxRequestHead) drop(DropReason::MeshLinkFailed);
    return;
  }
  std::string_view answer(link_->answer);
  // The length is checked again here because a single read can bring a head that is too long
  // together with its end mark, which never passes the check above.
  if (end > kMaxRequestHead || !answer.starts_with("HTTP/1.1 101")) return drop(DropReason::MeshLinkFailed);
  // Frames of the other relay can arrive in the same read as its answer. They are copied out
  // before the answer is released, and the step moves on before they are handled, since
  // handleLinkFrame() drops the link for a frame that comes in the UpgradeAnswer step.
  std::vector<std::uint8_t> rest(link_->answer.begin() + static_cast<std::ptrdiff_t>(end + kEnd.size()),
                                 link_->answer.end());
  link_->answer = {};
  link_->step = LinkState::Step::ServerKey;
  phase_ = Phase::Login;
  // The login phase gets its own start time, so time spent waiting for the upgrade does not count
  // against it.
  phaseStart_ = now;
  if (!rest.empty()) receiveFrames(rest, now);
}

void Connection::handleLinkFrame(std::uint8_t type, std::span<const std::uint8_t> payload, Clock::time_point now) {
  // Every frame counts as a sign of life, including those ignored further down.
  link_->lastHeard = now;
  const RelayIdentity& identity = shard_->hub().identity();
  switch (link_->step) {
    case LinkState::Step::UpgradeAnswer:
      return drop(DropReason::MeshLinkFailed);
    case LinkState::Step::ServerKey: {
      if (type != static_cast<std::uint8_t>(derp::FrameType::ServerKey)) return drop(DropReason::MeshLinkFailed);
      auto relayKey = derp::parseServerKey(payload);
      const auto& meshKey = shard_->hub().meshKey();
      if (!relayKey || !meshKey) return drop(DropReason::MeshLinkFailed);
      // The key is kept for the next step as well: the ServerInfo frame is opened with it.
      link_->relayKey = *relayKey;
      auto info = derp::sealClientInfo(identity.privateKey, link_->relayKey, meshClientInfoJson(*meshKey));
      if (!info) return drop(DropReason::MeshLinkFailed);
      send(derp::FrameType::ClientInfo, *info, Kind::MeshNotice);
      link_->step = LinkState::Step::ServerInfo;
      return;
    }
    case LinkState::Step::ServerInfo:
      if (type != static_cast<std::uint8_t>(derp::FrameType::ServerInfo)) return;  // health and the like
      if (!derp::openServerInfo(payload, identity.privateKey, link_->relayKey)) return drop(DropReason::MeshLinkFailed);
      return linkLoggedIn(now);
    case LinkState::Step::Ready:
      break;
  }
  // Reached only once the login is complete, so reports about keys are not accepted from a relay
  // that is still logging in.
  switch (static_cast<derp::FrameType>(type)) {
    case derp::FrameType::PeerPresent: {
      auto key = derp::parseKeyPayload(payload);
      if (!key) return drop(DropReason::BadFrame);
      return shard_->linkReport(*this, *key, true);
    }
    case derp::FrameType::PeerGone: {
      auto gone = derp::parsePeerGone(payload);
      if (!gone) return drop(DropReason::BadFrame);
      // Only the key is passed on; the reason in the frame makes no difference to the directory
      // side.
      return shard_->linkReport(*this, gone->key, false);
    }
    case derp::FrameType::Ping: {
      auto data = derp::parsePing(payload);
      if (!data) return drop(DropReason::BadFrame);
      return send(derp::FrameType::Pong, *data, Kind::MeshNotice);
    }
    default:
      return;  // pongs and keepalives (heard is all they are for), and what a link does not use
  }
}

// The step changes first, so that the frames that follow reach the second switch of
// handleLinkFrame(). The watch is requested last, and the PeerPresent and PeerGone reports it asks
// for are handled there.
void Connection::linkLoggedIn(Clock::time_point now) {
  link_->step = LinkState::Step::Ready;
  const MeshTiming& timing = shard_->hub().meshTiming();
  link_->nextPing = now + timing.pingInterval;
  ready(now);
  send(derp::FrameType::WatchConns, {}, Kind::MeshNotice);
}

}  // namespace velon::relay
