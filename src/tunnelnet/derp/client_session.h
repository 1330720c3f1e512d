#pragma once
// The client side of one relay connection as a state machine over bytes: the HTTP upgrade,
// the login and the frames after it. It does no I/O: the owner feeds received bytes in, sends
// what takeOutput() returns and acts on the events.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "tunnelnet/derp/frame.h"
#include "tunnelnet/keys/keys.h"

namespace velon::tunnelnet::derp {

// The longest upgrade answer (status line and headers) accepted from a relay.
inline constexpr std::size_t kMaxUpgradeResponseSize = 16 * 1024;

struct LoggedIn {
  NodePublicKey relayKey;
};
struct PacketReceived {
  NodePublicKey source;
  std::vector<std::uint8_t> packet;
};
struct PeerGoneReceived {
  PeerGoneMessage message;
};
struct HealthReceived {
  std::string problem;  // empty: the relay is healthy again
};
struct RestartingReceived {
  RestartingMessage message;
};
struct PongReceived {
  PingData data;
};
using SessionEvent =
    std::variant<LoggedIn, PacketReceived, PeerGoneReceived, HealthReceived, RestartingReceived, PongReceived>;

class ClientSession {
 public:
  // Queues the HTTP upgrade request (Host: hostHeader) as the first output. homeRelay:
  // announce this relay as the client's preferred one once logged in.
  ClientSession(NodePrivateKey key, std::string hostHeader, bool homeRelay);

  // Feeds bytes from the relay. A failure ends the connection; the session accepts nothing
  // afterwards.
  Status receive(std::span<const std::uint8_t> bytes);

  // Bytes to send to the relay, in order.
  std::vector<std::uint8_t> takeOutput();
  std::vector<SessionEvent> takeEvents();

  bool loggedIn() const { return state_ == State::Ready; }
  const NodePublicKey& relayKey() const { return relayKey_; }
  // Received packets longer than kMaxPacketSize, skipped without ending the connection.
  std::uint64_t oversizedPacketsDropped() const { return oversizedPacketsDropped_; }

 private:
  enum class State { Upgrade, AwaitServerKey, AwaitServerInfo, Ready, Failed };

  Status receiveUpgrade(std::span<const std::uint8_t> bytes);
  Status handleFrame(const Frame& frame);
  Status failWith(Error error);

  NodePrivateKey key_;
  bool homeRelay_;
  State state_ = State::Upgrade;
  std::string upgradeBuffer_;
  FrameDecoder decoder_;
  NodePublicKey relayKey_;
  std::vector<std::uint8_t> output_;
  std::vector<SessionEvent> events_;
  std::uint64_t oversizedPacketsDropped_ = 0;
};

}  // namespace velon::tunnelnet::derp
