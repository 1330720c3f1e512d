#pragma once
// One client connection of the relay as a state machine over bytes: the HTTP request (the
// upgrade, or one of the plain documents), the login, then frames. Its owner feeds received
// bytes in, writes what the send queue holds, calls onTimer at nextWake(), and closes the
// connection once ending() says so.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/drop_reason.h"
#include "core/http_head.h"
#include "core/rate_limiter.h"
#include "core/send_queue.h"
#include "tunnelnet/derp/frame.h"
#include "tunnelnet/keys/keys.h"

namespace velon::relay {

class Hub;

// The I/O side of a connection.
class ConnectionOwner {
 public:
  virtual ~ConnectionOwner() = default;
  // The send queue has bytes that were not there before (possibly while another connection
  // is being fed): schedule a write, never write from inside this call.
  virtual void outputReady() = 0;
};

class Connection {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Phase { Request, Login, Ready, Ending };
  enum class Ending { No, AfterFlush, Now };

  Connection(Hub& hub, ConnectionOwner& owner, bool peerIsLoopback, Clock::time_point now);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void receive(std::span<const std::uint8_t> bytes, Clock::time_point now);
  // Runs what is due: the phase deadline or the keepalive.
  void onTimer(Clock::time_point now);
  Clock::time_point nextWake() const;

  SendQueue& queue() { return queue_; }
  // The owner wrote n bytes of the queue.
  void wrote(std::size_t n);

  Phase phase() const { return phase_; }
  Ending ending() const { return ending_; }
  std::optional<DropReason> dropReason() const { return dropReason_; }
  const tunnelnet::NodePublicKey& key() const { return key_; }
  bool preferred() const { return preferred_; }

  // From the hub.
  void deliverPacket(const tunnelnet::NodePublicKey& source, std::span<const std::uint8_t> packet);
  void notifyPeerGone(const tunnelnet::NodePublicKey& peer, tunnelnet::derp::PeerGoneReason reason);
  void noteSender(const tunnelnet::NodePublicKey& sender);
  const std::set<tunnelnet::NodePublicKey>& senders() const { return senders_; }
  void restarting(const tunnelnet::derp::RestartingMessage& message);

  // Ends the connection at once (counted under reason), or once the queue is written.
  void drop(DropReason reason);
  void finishAfterFlush();

 private:
  void receiveRequest(std::span<const std::uint8_t> bytes, Clock::time_point now);
  void answerRequest(const RequestHead& head);
  void respond(std::string_view status, std::string_view contentType, std::string_view body, bool withBody);
  void receiveFrames(std::span<const std::uint8_t> bytes, Clock::time_point now);
  // Handles the whole frames at the front of bytes; returns how many bytes they took.
  std::size_t handleFrames(std::span<const std::uint8_t> bytes, Clock::time_point now);
  void handleFrame(std::uint8_t type, std::span<const std::uint8_t> payload, Clock::time_point now);
  void login(std::span<const std::uint8_t> payload, Clock::time_point now);
  void send(tunnelnet::derp::FrameType type, std::span<const std::uint8_t> payload);
  void leaveHub();

  Hub& hub_;
  ConnectionOwner& owner_;
  bool peerIsLoopback_;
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
  bool inHub_ = false;
  bool preferred_ = false;
  std::set<tunnelnet::NodePublicKey> senders_;
};

}  // namespace velon::relay
