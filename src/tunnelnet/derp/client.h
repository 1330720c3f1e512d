#pragma once
// A relay client: keeps one connection to a node of the home region up while it runs,
// delivers the packets that peers send through the relay and sends packets to peers by key.
//
//   auto client = Client::start({.privateKey = key, .region = home, .onPacket = ...});
//   client->send(peerKey, packet);
//   client->close();
//
// The region's nodes are used in order (see NodeChoice): a node that cannot be reached, or whose
// connection dies, gives way to the next; a node ahead of the one in use that has answered for
// a while is gone back to, without a loss reported to the owner unless that move fails.
//
// Threads: one I/O thread reads and reconnects, one watchdog thread finds dead connections: it
// pings a connection that has been quiet (see Liveness), ends one whose writes are stuck, and
// checks the connection at once when its own wake-ups come late (the process or the computer
// was stopped). In a region of several nodes a third thread probes the nodes ahead of the one
// in use. The owner asks for a check when the network changes or the computer wakes up.
// The callbacks run on the I/O thread, never under a lock of the client's; they must not call
// close() and should return quickly. Nothing a relay sends before its login answer is acted on.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "net/stream.h"
#include "tunnelnet/derp/derpmap.h"
#include "tunnelnet/derp/frame.h"
#include "tunnelnet/derp/health_log.h"
#include "tunnelnet/derp/liveness.h"
#include "tunnelnet/derp/node_choice.h"
#include "tunnelnet/derp/reconnect_schedule.h"
#include "tunnelnet/keys/keys.h"

namespace velon::tunnelnet::derp {

// Dial, TLS, upgrade and login together.
inline constexpr std::chrono::milliseconds kConnectTimeout{5'000};
// The TCP connect step alone: a dial into a network that drops everything gives up soon, and
// the next one may find it back.
inline constexpr std::chrono::milliseconds kTcpConnectTimeout{2'000};
// Sent data unacknowledged this long ends the connection in the system itself.
inline constexpr std::chrono::milliseconds kTcpUserTimeout{15'000};
// A write that has not finished after this long means the connection is stuck.
inline constexpr std::chrono::milliseconds kWriteTimeout{15'000};
// A wake-up of the watchdog later than planned by this much means the process or the computer
// was stopped: the connection is checked at once.
inline constexpr std::chrono::milliseconds kLateWakeThreshold{3'000};
// The watchdog wakes at least this often, so that a computer that slept is noticed soon after
// it wakes (the steady clock of Linux stands still during sleep).
inline constexpr std::chrono::milliseconds kWatchdogMaxSleep{1'000};

struct ClientTiming {
  std::chrono::milliseconds pingAfterIdle = kPingAfterIdle;
  std::chrono::milliseconds pongTimeout = kPongTimeout;
  std::chrono::milliseconds connectTimeout = kConnectTimeout;
  std::chrono::milliseconds writeTimeout = kWriteTimeout;
  // The reconnect schedule (ReconnectSchedule).
  std::chrono::milliseconds fastRetry = ReconnectTiming{}.fastInterval;
  std::chrono::milliseconds lossWindow = ReconnectTiming{}.lossWindow;
  std::chrono::milliseconds backoffMin = ReconnectTiming{}.backoffMin;
  std::chrono::milliseconds backoffMax = ReconnectTiming{}.backoffMax;
  std::chrono::milliseconds stableAfter = ReconnectTiming{}.stableAfter;
  // Going back to an earlier node of the region (NodeChoice).
  std::chrono::milliseconds nodeStablePeriod = NodeChoiceTiming{}.stablePeriod;
  std::chrono::milliseconds nodeProbeInterval = NodeChoiceTiming{}.probeInterval;
  // At most one of the relay's health reports is logged per interval.
  std::chrono::milliseconds healthLogInterval = kHealthLogInterval;
  std::chrono::milliseconds lateWakeThreshold = kLateWakeThreshold;
  std::chrono::milliseconds watchdogMaxSleep = kWatchdogMaxSleep;
  // The clock that counts while the computer sleeps; empty: wakeClockNow. Tests make it jump.
  std::function<std::chrono::nanoseconds()> wakeClock;
};

// Opens the byte stream to a node. The default connects by TLS as the node says.
using Dialer = std::function<Result<std::unique_ptr<net::Stream>>(const Context&, const Node&)>;

// TCP to dialHost:dialPort (with the connect and user timeouts above), then TLS with
// tlsServerName; verification off only for InsecureForTests nodes.
Result<std::unique_ptr<net::Stream>> dialNode(const Context& ctx, const Node& node);
// Plain TCP to dialHost:dialPort, for tests with a plain test relay.
Result<std::unique_ptr<net::Stream>> dialNodePlainForTests(const Context& ctx, const Node& node);

using PacketHandler = std::function<void(const NodePublicKey& source, std::span<const std::uint8_t> packet)>;
using PeerGoneHandler = std::function<void(const NodePublicKey& peer, PeerGoneReason reason)>;
// A connection logged in, or one that had logged in ended (with the reason: the relay hung up,
// it did not answer a ping, the network changed...), at the node named.
struct ConnectionEvent {
  bool connected = false;
  std::optional<Error> reason;
  std::string node;  // the node's Name
  std::string host;  // nodeHostText
};
using ConnectionHandler = std::function<void(const ConnectionEvent& event)>;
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

  // Something suggests the connection may be dead: the network changed (Probe: a connection
  // whose route now leaves from another address is replaced, any other one must answer a ping
  // in time), or the computer woke up (Redial: replaced at once). A client waiting to dial again
  // dials at once. Thread-safe; returns at once.
  enum class Check { Probe, Redial };
  void checkConnection(Check how, std::string_view reason);

  // Stops the threads and ends the connection. Idempotent; not from a callback.
  void close();

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velon::tunnelnet::derp
