#pragma once
// A relay client: keeps one connection to a node of the home region up while it runs,
// delivers the packets that peers send through the relay and sends packets to peers by key.
//
//   auto client = Client::start({.privateKey = key, .region = home, .onPacket = ...});
//   client->send(peerKey, packet);
//   client->close();
//
// Threads: one I/O thread reads and reconnects, one watchdog thread ends connections that
// fall silent or stop accepting writes. The callbacks run on the I/O thread, never under a lock
// of the client's; they must not call close() and should return quickly. Nothing a relay sends
// before its login answer is acted on.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "net/stream.h"
#include "tunnelnet/derp/derpmap.h"
#include "tunnelnet/derp/frame.h"
#include "tunnelnet/derp/health_log.h"
#include "tunnelnet/keys/keys.h"

namespace velon::tunnelnet::derp {

// Relays send a keepalive about every 60 s; a connection silent for this long is dead.
inline constexpr std::chrono::milliseconds kSilenceLimit{120'000};
// Dial, TLS, upgrade and login together.
inline constexpr std::chrono::milliseconds kConnectTimeout{15'000};
// A write that has not finished after this long means the connection is stuck.
inline constexpr std::chrono::milliseconds kWriteTimeout{15'000};
inline constexpr std::chrono::milliseconds kReconnectBackoffMin{1'000};
inline constexpr std::chrono::milliseconds kReconnectBackoffMax{30'000};
// A connection logged in for this long was sound: the next reconnect starts from the minimum.
inline constexpr std::chrono::milliseconds kStableConnection{60'000};

struct ClientTiming {
  std::chrono::milliseconds silenceLimit = kSilenceLimit;
  std::chrono::milliseconds connectTimeout = kConnectTimeout;
  std::chrono::milliseconds writeTimeout = kWriteTimeout;
  std::chrono::milliseconds backoffMin = kReconnectBackoffMin;
  std::chrono::milliseconds backoffMax = kReconnectBackoffMax;
  std::chrono::milliseconds stableAfter = kStableConnection;
  // At most one of the relay's health reports is logged per interval.
  std::chrono::milliseconds healthLogInterval = kHealthLogInterval;
};

// Opens the byte stream to a node. The default connects by TLS as the node says.
using Dialer = std::function<Result<std::unique_ptr<net::Stream>>(const Context&, const Node&)>;

// TCP to dialHost:dialPort, then TLS with tlsServerName; verification off only for
// InsecureForTests nodes.
Result<std::unique_ptr<net::Stream>> dialNode(const Context& ctx, const Node& node);
// Plain TCP to dialHost:dialPort, for tests with a plain test relay.
Result<std::unique_ptr<net::Stream>> dialNodePlainForTests(const Context& ctx, const Node& node);

using PacketHandler = std::function<void(const NodePublicKey& source, std::span<const std::uint8_t> packet)>;
using PeerGoneHandler = std::function<void(const NodePublicKey& peer, PeerGoneReason reason)>;
using ConnectionHandler = std::function<void(bool connected)>;
// An attempt that ended before the relay's login answer (no route, a refused certificate, a
// relay that does not speak the protocol), with its reason.
using ConnectFailureHandler = std::function<void(const Error& error)>;

struct ClientOptions {
  NodePrivateKey privateKey;
  Region region;  // its nodes are tried in order; STUNOnly nodes are skipped
  // Tell the relay it is this client's home relay after every login.
  bool homeRelay = true;
  Logger logger = Logger::discard();
  PacketHandler onPacket;
  PeerGoneHandler onPeerGone;
  ConnectionHandler onConnection;
  ConnectFailureHandler onConnectFailure;
  Dialer dial;  // empty: dialNode
  ClientTiming timing;
};

class Client {
 public:
  // Starts connecting in the background. Fails at once when the region has no node to use.
  static Result<std::unique_ptr<Client>> start(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends a packet (at most kMaxPacketSize bytes) to a peer through the relay. Thread-safe.
  // Fails when no connection is logged in; packets are not queued.
  Status send(const NodePublicKey& peer, std::span<const std::uint8_t> packet);

  bool connected() const;
  // Waits until a connection is logged in, or ctx ends (its error) or the client is closed.
  Status waitConnected(const Context& ctx) const;
  // How many logins succeeded so far (tests watch reconnects with it).
  int loginCount() const;

  // Stops the threads and ends the connection. Idempotent; not from a callback.
  void close();

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velon::tunnelnet::derp
