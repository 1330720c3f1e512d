/*
 * Carries one relay client from its HTTP request through login to packet forwarding. Received
 * bytes go to the request reader until the upgrade succeeds, and after that through the frame
 * splitter, which acts on whole frames and keeps the remainder. Output is not written here: it is
 * queued, and the owner is told through outputReady. The hub knows the connection from a
 * successful login until leaveHub, and in between it passes packets to and from other connections.
 * An ending is final: input is then ignored, and phase_ and ending_ tell the owner when to close.
 */
#include "core/connection.h"

#include <algorithm>
#include <cstring>

#include "core/hub.h"

namespace velon::relay {

namespace derp = tunnelnet::derp;

namespace {

// Each byte is widened before its shift, since a byte promoted to int could overflow at 24. The
// bytes 0, 0, 1, 76 give 256 + 76 = 332.
std::uint32_t bigEndian32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// A buffer that held a large frame is given back once it is empty, so idle clients stay small.
constexpr std::size_t kKeptPartialCapacity = 4 * 1024;

}  // namespace

// The hub and the owner are held by reference and must outlive the connection, whose destructor
// may still call the hub. The upgrade deadline counts from now.
Connection::Connection(Hub& hub, ConnectionOwner& owner, bool peerIsLoopback, Clock::time_point now)
    : hub_(hub),
      owner_(owner),
      peerIsLoopback_(peerIsLoopback),
      phaseStart_(now),
      head_(std::in_place, kMaxRequestHead),
      queue_(hub.limits().sendQueueBytes),
      bytes_(hub.limits().bytesPerSecond, hub.limits().bytesBurst, now),
      frames_(hub.limits().framesPerSecond, hub.limits().framesBurst, now) {}

Connection::~Connection() { leaveHub(); }

// Leaves the hub at most once: after drop() the destructor finds inHub_ false. The flag is cleared
// before the call, so re-entering from hub_.remove would return at once.
void Connection::leaveHub() {
  if (!inHub_) return;
  inHub_ = false;
  hub_.remove(*this);
}

// Overrides a pending AfterFlush, so a connection still writing its last bytes can be cut off. A
// repeated drop keeps the first reason and is not counted again.
void Connection::drop(DropReason reason) {
  if (ending_ == Ending::Now) return;
  leaveHub();
  hub_.metrics().count(reason);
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

void Connection::receive(std::span<const std::uint8_t> bytes, Clock::time_point now) {
  if (ending_ != Ending::No || bytes.empty()) return;
  hub_.metrics().bytesIn += bytes.size();
  if (phase_ == Phase::Request) return receiveRequest(bytes, now);
  receiveFrames(bytes, now);
}

void Connection::receiveRequest(std::span<const std::uint8_t> bytes, Clock::time_point now) {
  auto head = head_->feed(bytes);
  if (!head) {
    // This is counted by hand instead of through drop(), which would end the connection at once
    // and lose the 400 reply still in the queue.
    respond("400 Bad Request", "text/plain", "bad request\n", true);
    hub_.metrics().count(DropReason::BadRequest);
    return finishAfterFlush();
  }
  // The head is not complete yet; the reader keeps what it has and waits for more bytes.
  if (!*head) return;
  if (!(*head)->upgradeDerp || (*head)->target != "/derp") return answerRequest(**head);

  // A fast-start client gets no 101 response, so the server key is the first thing it receives.
  if (!(*head)->fastStart) {
    static constexpr std::string_view kSwitching =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: DERP\r\nConnection: Upgrade\r\n\r\n";
    queue_.push(std::vector<std::uint8_t>(kSwitching.begin(), kSwitching.end()), false);
  }
  send(derp::FrameType::ServerKey, derp::serverKeyPayload(hub_.identity().publicKey));
  phase_ = Phase::Login;
  phaseStart_ = now;
  // Bytes sent right behind the request already belong to the login. They are copied out because
  // the reset destroys the reader that holds them.
  std::vector<std::uint8_t> early(head_->rest().begin(), head_->rest().end());
  head_.reset();
  if (!early.empty()) receiveFrames(early, now);
}

void Connection::answerRequest(const RequestHead& head) {
  const ServedDocuments& docs = hub_.documents();
  bool read = head.method == "GET" || head.method == "HEAD";
  bool withBody = head.method != "HEAD";
  if (read && head.target == "/derp/probe") {
    respond("200 OK", "", "", withBody);
  } else if (read && head.target == "/generate_204") {
    respond("204 No Content", "", "", withBody);
  } else if (read && !docs.relayListPath.empty() && head.target == docs.relayListPath) {
    // An empty configured path turns its document off. The metrics also need a loopback peer; for
    // others the same target falls through to 404, as if it did not exist.
    respond("200 OK", "application/json", docs.relayListJson, withBody);
  } else if (read && !docs.metricsPath.empty() && head.target == docs.metricsPath && peerIsLoopback_) {
    respond("200 OK", "application/json", toWireJson(toJson(hub_.metrics())), withBody);
  } else if (head.target == "/derp") {
    respond("426 Upgrade Required", "text/plain", "relay connections must upgrade\n", withBody);
  } else {
    respond("404 Not Found", "text/plain", "not found\n", withBody);
  }
  finishAfterFlush();
}

void Connection::respond(std::string_view status, std::string_view contentType, std::string_view body,
                         bool withBody) {
  std::string text = "HTTP/1.1 " + std::string(status) + "\r\n";
  if (!contentType.empty()) text += "Content-Type: " + std::string(contentType) + "\r\n";
  // A 204 response must not carry a Content-Length. A HEAD response does, giving the size of the
  // body it leaves out.
  if (!status.starts_with("204")) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "Connection: close\r\n\r\n";
  if (withBody) text += body;
  queue_.push(std::vector<std::uint8_t>(text.begin(), text.end()), false);
  owner_.outputReady();
}

void Connection::receiveFrames(std::span<const std::uint8_t> bytes, Clock::time_point now) {
  // With nothing left over from before, frames are handled straight from the caller's buffer and
  // just the unfinished tail is copied.
  if (partial_.empty()) {
    std::size_t used = handleFrames(bytes, now);
    if (ending_ == Ending::No && used < bytes.size()) partial_.assign(bytes.begin() + used, bytes.end());
    return;
  }
  partial_.insert(partial_.end(), bytes.begin(), bytes.end());
  std::size_t used = handleFrames(partial_, now);
  partial_.erase(partial_.begin(), partial_.begin() + static_cast<std::ptrdiff_t>(used));
  if (partial_.empty() && partial_.capacity() > kKeptPartialCapacity) partial_.shrink_to_fit();
}

// With a 5-byte header, 12 received bytes whose first frame declares a length of 3 give frameSize
// 8. That frame is handled, the 4 bytes left are too few for a header, and 8 is returned so that
// the caller keeps those 4.
std::size_t Connection::handleFrames(std::span<const std::uint8_t> bytes, Clock::time_point now) {
  std::size_t used = 0;
  while (ending_ == Ending::No && bytes.size() - used >= derp::kFrameHeaderSize) {
    const std::uint8_t* head = bytes.data() + used;
    std::size_t length = bigEndian32(head + 1);
    std::size_t frameSize = derp::kFrameHeaderSize + length;
    // Checked on the declared length, before the payload arrives, so an oversized frame is refused
    // without being collected in partial_. During login the tighter client info limit applies as
    // well.
    if (frameSize > hub_.limits().maxFrameSize || (phase_ == Phase::Login && length > kMaxClientInfoSize)) {
      drop(phase_ == Phase::Login ? DropReason::LoginFailed : DropReason::FrameTooLarge);
      break;
    }
    if (bytes.size() - used < frameSize) break;
    // The limiters are charged once the frame is complete. Charging earlier would bill the same
    // frame again each time more of it arrived. The byte charge includes the header.
    if (!bytes_.take(frameSize, now)) {
      drop(DropReason::ByteRate);
      break;
    }
    if (!frames_.take(1, now)) {
      drop(DropReason::FrameRate);
      break;
    }
    ++hub_.metrics().framesIn;
    handleFrame(head[0], bytes.subspan(used + derp::kFrameHeaderSize, length), now);
    used += frameSize;
  }
  return used;
}

void Connection::handleFrame(std::uint8_t type, std::span<const std::uint8_t> payload, Clock::time_point now) {
  if (phase_ == Phase::Login) {
    if (type != static_cast<std::uint8_t>(derp::FrameType::ClientInfo)) return drop(DropReason::LoginFailed);
    return login(payload, now);
  }
  switch (static_cast<derp::FrameType>(type)) {
    case derp::FrameType::SendPacket: {
      // The payload is the destination key followed by the packet. The minimum is tested first
      // because the unsigned subtraction would wrap on a shorter payload. An empty packet passes.
      if (payload.size() < derp::kKeySize || payload.size() - derp::kKeySize > derp::kMaxPacketSize) {
        return drop(DropReason::BadFrame);
      }
      tunnelnet::NodePublicKey to;
      std::memcpy(to.bytes.data(), payload.data(), derp::kKeySize);
      hub_.forward(*this, to, payload.subspan(derp::kKeySize));
      return;
    }
    case derp::FrameType::Ping: {
      auto data = derp::parsePing(payload);
      if (!data) return drop(DropReason::BadFrame);
      send(derp::FrameType::Pong, *data);
      return;
    }
    case derp::FrameType::NotePreferred: {
      auto preferred = derp::parseNotePreferred(payload);
      if (!preferred) return drop(DropReason::BadFrame);
      // homeClients moves on a change alone, so a client that repeats the same preference is not
      // counted twice.
      if (*preferred != preferred_ && inHub_) {
        if (*preferred) {
          ++hub_.metrics().homeClients;
        } else {
          --hub_.metrics().homeClients;
        }
      }
      preferred_ = *preferred;
      return;
    }
    default:
      return;  // keepalives, pongs and types this relay does not know
  }
}

void Connection::login(std::span<const std::uint8_t> payload, Clock::time_point now) {
  auto info = derp::openClientInfo(payload, hub_.identity().privateKey);
  if (!info) return drop(DropReason::LoginFailed);
  auto serverInfo = derp::sealServerInfo(hub_.identity().privateKey, info->clientKey, derp::kServerInfoJson);
  if (!serverInfo) return drop(DropReason::LoginFailed);
  // The key is set and ServerInfo queued before hub_.add, because from then on the hub may look up
  // the key or deliver packets, which must follow the login reply.
  key_ = info->clientKey;
  send(derp::FrameType::ServerInfo, *serverInfo);
  phase_ = Phase::Ready;
  nextKeepAlive_ = now + hub_.limits().keepAliveInterval;
  hub_.add(*this);
  inHub_ = true;
}

void Connection::send(derp::FrameType type, std::span<const std::uint8_t> payload) {
  queue_.push(derp::encodeFrame(type, payload), false);
  hub_.metrics().noteQueue(queue_.bytes(), queue_.frames());
  owner_.outputReady();
}

// Builds the frame in one buffer: type, big-endian length, source key, packet. The length covers
// key and packet but not the header: a 32-byte key and a 300-byte packet give 332, written as 0,
// 0, 1, 76.
void Connection::deliverPacket(const tunnelnet::NodePublicKey& source, std::span<const std::uint8_t> packet) {
  std::vector<std::uint8_t> frame(derp::kFrameHeaderSize + derp::kKeySize + packet.size());
  std::uint32_t length = static_cast<std::uint32_t>(derp::kKeySize + packet.size());
  frame[0] = static_cast<std::uint8_t>(derp::FrameType::RecvPacket);
  frame[1] = static_cast<std::uint8_t>(length >> 24);
  frame[2] = static_cast<std::uint8_t>(length >> 16);
  frame[3] = static_cast<std::uint8_t>(length >> 8);
  frame[4] = static_cast<std::uint8_t>(length);
  std::memcpy(frame.data() + derp::kFrameHeaderSize, source.bytes.data(), derp::kKeySize);
  if (!packet.empty()) std::memcpy(frame.data() + derp::kFrameHeaderSize + derp::kKeySize, packet.data(), packet.size());
  // A refused push loses this packet alone; the connection stays open and the loss is counted.
  if (!queue_.push(std::move(frame), true)) {
    hub_.metrics().count(PacketDrop::QueueFull);
    return;
  }
  ++hub_.metrics().packetsForwarded;
  hub_.metrics().noteQueue(queue_.bytes(), queue_.frames());
  owner_.outputReady();
}

void Connection::notifyPeerGone(const tunnelnet::NodePublicKey& peer, derp::PeerGoneReason reason) {
  send(derp::FrameType::PeerGone, derp::peerGonePayload({peer, reason}));
}

void Connection::noteSender(const tunnelnet::NodePublicKey& sender) {
  // At the cap new senders go unrecorded, which bounds the memory a busy receiver takes.
  if (senders_.size() < kMaxSendersTracked || senders_.contains(sender)) senders_.insert(sender);
}

void Connection::restarting(const derp::RestartingMessage& message) {
  if (ending_ != Ending::No) return;
  send(derp::FrameType::Restarting, derp::restartingPayload(message));
  // Ending after the flush, not at once, lets the restart message reach the client.
  finishAfterFlush();
}

void Connection::wrote(std::size_t n) {
  hub_.metrics().bytesOut += n;
  hub_.metrics().framesOut += queue_.consume(n);
}

Connection::Clock::time_point Connection::nextWake() const {
  switch (phase_) {
    case Phase::Request:
      return phaseStart_ + hub_.limits().upgradeDeadline;
    case Phase::Login:
      return phaseStart_ + hub_.limits().loginDeadline;
    case Phase::Ready:
      return nextKeepAlive_;
    case Phase::Ending:
      break;
  }
  // An ending connection has no deadline of its own, so it asks for no further wake-up.
  return Clock::time_point::max();
}

void Connection::onTimer(Clock::time_point now) {
  // Calling early is harmless: nothing happens until the deadline of the current phase is reached.
  if (ending_ != Ending::No || now < nextWake()) return;
  switch (phase_) {
    case Phase::Request:
      return drop(DropReason::UpgradeTimeout);
    case Phase::Login:
      return drop(DropReason::LoginTimeout);
    case Phase::Ready:
      send(derp::FrameType::KeepAlive, {});
      // Counted from now rather than from the missed deadline, so a late timer sends one keepalive
      // and not a burst.
      nextKeepAlive_ = now + hub_.limits().keepAliveInterval;
      return;
    case Phase::Ending:
      return;
  }
}

}  // namespace velon::relay
