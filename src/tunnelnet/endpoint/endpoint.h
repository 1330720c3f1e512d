#pragma once
// A WireGuard endpoint reached by its peers through DERP relays, with a user-space IPv4/TCP
// stack on top. The bridge starts one with the keys of its identity, admits the peers its
// admission callback accepts and serves TCP ports on its own tunnel address; a phone-side
// endpoint dials a bridge from the bridge's address text.
//
// Packet path: relay client -> WireGuard device -> TCP/IP stack, and back. Both directions run
// without a thread hop: received packets are handled on the relay client's I/O thread, sent
// packets on the thread that writes. Connection handlers run on threads of their own.
//
// Callbacks: the endpoint and its parts never call the owner (admit, groupOf, onConnection,
// the connection handlers, log, probe) while holding a lock of their own. A callback may
// therefore take the owner's locks, and the owner may call the endpoint while holding them.
// admit, groupOf, onConnection and log run on the endpoint's own threads (a relay client's I/O
// thread among them), which close() waits for: they may call anything here but close().
//
// Shares: an owner may give one party several keys. groupOf names the group each peer key
// belongs to; the limits of GroupLimits count all keys of a group together, and the last
// handler slots are kept for groups that run only a few, so that neither one party nor a few
// can take every connection the endpoint serves.
//
// Peers: tunnel addresses have 22 bits, so two peers can derive the same one. The peer's key,
// never its address, decides which connection a packet belongs to and where replies go; a
// served connection names its peer with Connection::peer().

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "tunnelnet/derp/client.h"
#include "tunnelnet/derp/derpmap.h"
#include "tunnelnet/endpoint/address.h"
#include "tunnelnet/endpoint/connection.h"
#include "tunnelnet/endpoint/region_choice.h"
#include "tunnelnet/keys/keys.h"
#include "tunnelnet/netstack/stack.h"
#include "tunnelnet/netstack/tcp_config.h"
#include "tunnelnet/wireguard/constants.h"

namespace velon::tunnelnet {

struct PortRange {
  std::uint16_t first = 0;
  std::uint16_t last = 0;
  bool contains(std::uint16_t port) const { return port >= first && port <= last; }
};

using LogFunction = std::function<void(std::string_view message, const std::vector<LogAttr>& attrs)>;

// What became of the home relay connection: logged in (again), a connection that was up and
// ended (lost, with its reason when the relay client knows one), or an attempt that failed
// before the login with its reason. The endpoint keeps trying after a loss or a failure.
struct HomeRelayReport {
  bool connected = false;
  std::optional<Error> failure;
  std::string region;  // the home region's RegionCode
  bool lost = false;
  // The node logged in at, or the one lost (empty for a failed attempt): its Name, and its host
  // and port as logs name them.
  std::string node;
  std::string host;
};

// Runs one accepted connection; the endpoint closes the connection when it returns.
using ConnectionHandler = std::function<void(Connection& conn)>;

// What the peers of one group may hold at once, and the handler slots kept for the others.
// The defaults suit phones: a phone's command holds one connection and one handler while it
// runs (a status probe up to 10 s); a phone asks one or two things at a time, and in a burst
// about every device it shows, which 16 at once serve.
struct GroupLimits {
  // Open TCP connections (handshakes included), and TCP handshakes in progress: one round trip
  // each, so 8 at once are plenty.
  std::size_t connections = netstack::StackOptions::kDefaultMaxConnectionsPerGroup;
  std::size_t handshakes = netstack::StackOptions::kDefaultMaxPendingPerGroup;
  std::size_t handlers = 16;
  // Once no more than `reservedHandlers` of the endpoint's handler slots are free, only a
  // group running fewer than `reservedShare` gets one. With 64 slots, three groups at their
  // caps leave these 16, in which every other group still gets the one or two at a time that
  // normal use needs: it takes eleven groups at once to fill every slot.
  std::size_t reservedHandlers = 16;
  std::size_t reservedShare = 2;
};

struct EndpointOptions {
  // Connection handlers running at once; further connections are refused with a reset.
  static constexpr std::size_t kDefaultMaxHandlers = 64;
  // Bound on starting a dial: relay connection, handshake and TCP open.
  static constexpr std::chrono::seconds kDefaultDialTimeout{15};

  NodePrivateKey privateKey;
  PresharedKey presharedKey;
  // The home region; none lets the endpoint read the relay list and choose.
  std::optional<derp::Region> region;
  int preferredRegionID = 0;
  std::string relayListURL;

  // Library records (no secrets in them), for the owner's debug log: the message and its
  // attributes, as the owner's logger takes them. Called from the endpoint's threads at once.
  LogFunction log;
  // Told, on an endpoint thread, whenever the home relay connection logs in, whenever a
  // logged-in connection is lost, and whenever an attempt fails before its login: start returns
  // before any of them, since the relay client connects in the background.
  std::function<void(const HomeRelayReport& report)> onHomeRelay;
  // Asked, on an endpoint thread, for the key the relay names as the sender of each handshake
  // initiation to us; the handshake then succeeds only if it really comes from that key.
  std::function<bool(const NodePublicKey& peer)> admit;
  // The key that names the group an admitted peer belongs to (say, the main key of an owner
  // with several keys). Asked for each connection a peer opens to us; the connection counts in
  // that group until it ends. Empty: every peer is a group of its own.
  std::function<NodePublicKey(const NodePublicKey& peer)> groupOf;
  std::vector<PortRange> servedPorts;
  // Asked for each incoming TCP connection to this endpoint's own address whose port is
  // served; an empty handler leaves the connection unserved (it is reset).
  std::function<ConnectionHandler(std::uint16_t port)> onConnection;

  // Runs when a burst is over, on an endpoint thread: when the last connection handler thread
  // has left, and when the last connection (its TIME-WAIT included) has gone. The bridge gives
  // the memory the burst used back to the system there.
  std::function<void()> onQuiet;
  // Measures one relay node when the endpoint chooses its region; measureRelayNode by default.
  RelayProbe probe;
  std::size_t maxHandlers = kDefaultMaxHandlers;
  GroupLimits groupLimits;
  std::chrono::milliseconds dialTimeout = kDefaultDialTimeout;
  // A handshake of ours to a dialed peer that the relay says is not connected is sent again
  // after this instead of the rekey timeout (the peer may be back in a moment: its relay
  // connection was being replaced); 0 keeps the protocol's timing.
  std::chrono::milliseconds retryAfterPeerGone{0};
  // Protocol timings; tests pass shorter ones.
  wireguard::Timers wireguardTimers;
  derp::ClientTiming relayTiming;
  // Opens relay connections; empty: TLS as the node record says (tests may use plain TCP).
  derp::Dialer relayDialer;
  netstack::TcpConfig tcp;
  // The tunnel address rule (tunnelAddressFor) for this endpoint and the peers it meets; tests
  // make addresses collide with it. Address texts are still checked with the real rule.
  std::function<std::uint32_t(const NodePublicKey& key)> addressFor;
};

class Endpoint {
 public:
  // Starts the endpoint: chooses the home region when none is given (bounded by ctx), then
  // connects to its relay in the background (reconnecting with backoff while it runs).
  static Result<std::unique_ptr<Endpoint>> start(const Context& ctx, EndpointOptions options);

  ~Endpoint();  // closes
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Waits until the home relay connection has logged in (or ctx ends, or the endpoint closes).
  // Peers can reach this endpoint only from then on; start does not wait for it, because the
  // relay client keeps trying in the background.
  Status waitConnected(const Context& ctx) const;

  // The address text phones store when they pair: key, PSK, tunnel address, regions.
  std::string addressText() const;
  NodePublicKey publicKey() const;
  std::uint32_t tunnelAddress() const;
  const derp::Region& homeRegion() const;

  // The peer whose sessions carry packets from this tunnel address (cryptokey routing makes
  // the source address trustworthy); nullopt when no known peer has it, or when two known
  // peers share it. A connection's own peer is Connection::peer(), which is never ambiguous.
  std::optional<NodePublicKey> peerFor(std::uint32_t tunnelAddress) const;

  // Forgets the peer's sessions, routes and dialed status and cuts its connections (those it
  // opens while this runs too); a later handshake from it is judged afresh by the admission
  // callback (a dialed peer too, until it is dialed again). The endpoint starts no handshake to
  // it by itself.
  void disconnect(const NodePublicKey& peer);

  // Opens a TCP connection to `port` of the bridge named by its address text: the bridge's key
  // is admitted with the PSK of the text and reached through its first region. A relay client
  // of this endpoint is reused for that region when the region's ID matches and the two records
  // share a relay node.
  Result<std::unique_ptr<Connection>> dial(const Context& ctx, std::string_view addressText,
                                           std::uint16_t port);

  // Asks every relay client to check its connection now (derp::Client::checkConnection): the
  // network changed, or the computer woke up. Returns at once.
  void checkRelays(derp::Client::Check how, std::string_view reason);

  // Ends everything the endpoint started (relay clients, timers, connections, handler threads)
  // and returns when all of it is done. Dials in progress end with kClosed first, and later ones
  // fail with it. A call while another close runs returns when that one is done (except from a
  // connection handler of this endpoint, which that close is waiting for); later calls do
  // nothing.
  Status close();

  struct Impl;

 private:
  explicit Endpoint(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velon::tunnelnet
