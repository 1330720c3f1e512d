#include "tunnelnet/endpoint/endpoint.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "tunnelnet/endpoint/handler_shares.h"
#include "tunnelnet/endpoint/handler_threads.h"
#include "tunnelnet/netstack/connection.h"
#include "tunnelnet/netstack/stack.h"
#include "tunnelnet/wireguard/device.h"

namespace velon::tunnelnet {

namespace {

using Clock = std::chrono::steady_clock;

// The device's timers are checked at least this often, and sooner when it asks.
constexpr std::chrono::milliseconds kTickInterval{250};

netstack::PeerId peerIdOf(const NodePublicKey& key) { return netstack::PeerId{key.bytes}; }
NodePublicKey keyOf(const netstack::PeerId& peer) { return NodePublicKey{peer.bytes}; }

bool sameRelayNode(const derp::Node& a, const derp::Node& b) {
  return !a.STUNOnly && !b.STUNOnly && a.HostName == b.HostName && a.IPv4 == b.IPv4 &&
         derp::dialPort(a) == derp::dialPort(b);
}

// Nodes of one region are meshed, so a relay client to any of them reaches every peer of the
// region. Two region records name the same relay when their IDs match and they share a relay
// node; an ID alone could come from another relay list. Sharing one node rather than all of them
// keeps an older copy of the list from opening a second login with the same key to the same
// relay, which would knock the first one off.
bool sameRelay(const derp::Region& a, const derp::Region& b) {
  if (a.RegionID != b.RegionID) return false;
  for (const auto& x : a.Nodes) {
    for (const auto& y : b.Nodes) {
      if (sameRelayNode(x, y)) return true;
    }
  }
  return false;
}

}  // namespace

struct Endpoint::Impl {
  // One WireGuard device per pre-shared key: a phone may dial bridges whose keys differ from
  // its own. All devices share the node key.
  struct DeviceEntry {
    PresharedKey psk;
    std::unique_ptr<wireguard::Device> device;
  };
  struct RelayEntry {
    derp::Region region;
    std::unique_ptr<derp::Client> client;
  };
  // Where a peer's messages go: its device and the relay it is reached through.
  struct Route {
    DeviceEntry* device = nullptr;
    RelayEntry* relay = nullptr;
  };

  EndpointOptions options;
  NodePublicKey ownKey;
  std::uint32_t ownAddress = 0;
  derp::Region home;
  std::string addressText;
  Logger logger = Logger::discard();

  std::unique_ptr<netstack::Stack> stack;
  std::unique_ptr<HandlerThreads> handlers;
  std::unique_ptr<HandlerShares> shares;

  // Guards the tables below; never held while calling into a device, the stack or a relay.
  mutable std::mutex mu;
  bool closed = false;
  bool closeFinished = false;     // a concurrent close waits for it
  std::condition_variable closeDone;
  int activeDials = 0;            // close waits for them to leave
  std::condition_variable dialsDone;
  // Ends when close starts; dials in progress watch it.
  Context lifetime = Context::background();
  // Held from looking up a dial's device and relay to storing new ones, so that two dials to
  // the same new region or PSK make only one of each.
  std::mutex createMu;
  std::vector<std::unique_ptr<DeviceEntry>> devices;  // [0]: the endpoint's own PSK
  std::vector<std::unique_ptr<RelayEntry>> relays;    // [0]: the home region
  std::map<NodePublicKey, Route> routes;
  std::map<std::uint32_t, NodePublicKey> dialedAddresses;

  // Peers this endpoint dialed; admitted without asking the owner. Its own lock, so that
  // admission never waits for mu.
  mutable std::mutex dialedMu;
  std::set<NodePublicKey> dialed;

  std::mutex tickMu;
  std::condition_variable tickWake;
  bool tickStop = false;
  std::thread ticker;

  void log(std::string_view message, const std::vector<LogAttr>& attrs = {}) const {
    if (options.log) options.log(message, attrs);
  }

  bool admit(const NodePublicKey& peer) const {
    {
      std::lock_guard lock(dialedMu);
      if (dialed.contains(peer)) return true;
    }
    return options.admit && options.admit(peer);
  }

  bool isDialed(const NodePublicKey& peer) const {
    std::lock_guard lock(dialedMu);
    return dialed.contains(peer);
  }

  Result<std::unique_ptr<DeviceEntry>> makeDevice(const PresharedKey& psk, bool own) {
    wireguard::DeviceConfig config;
    config.privateKey = options.privateKey;
    config.presharedKey = psk;
    config.timers = options.wireguardTimers;
    config.addressFor = options.addressFor;
    // Only peers we dialed are sent handshakes of ours (dial allows them); any other peer must
    // come to us and pass admission, also after a disconnect or when its session runs out.
    config.initiatesToAnyPeer = false;
    if (own) {
      config.admit = [this](const NodePublicKey& peer) { return admit(peer); };
    } else {
      config.admit = [this](const NodePublicKey& peer) { return isDialed(peer); };
    }
    auto device = VELON_TRY(wireguard::Device::create(std::move(config)));
    auto entry = std::make_unique<DeviceEntry>();
    entry->psk = psk;
    entry->device = std::make_unique<wireguard::Device>(std::move(device));
    return entry;
  }

  Result<std::unique_ptr<RelayEntry>> makeRelay(const derp::Region& region, bool homeRelay) {
    auto entry = std::make_unique<RelayEntry>();
    entry->region = region;
    derp::ClientOptions relayOptions;
    relayOptions.privateKey = options.privateKey;
    relayOptions.region = region;
    relayOptions.homeRelay = homeRelay;
    relayOptions.logger = logger;
    relayOptions.timing = options.relayTiming;
    relayOptions.dial = options.relayDialer;
    RelayEntry* raw = entry.get();
    relayOptions.onPacket = [this, raw](const NodePublicKey& source, std::span<const std::uint8_t> packet) {
      onRelayPacket(raw, source, packet);
    };
    if (options.retryAfterPeerGone > std::chrono::milliseconds(0)) {
      relayOptions.onPeerGone = [this](const NodePublicKey& peer, derp::PeerGoneReason) { onPeerGone(peer); };
    }
    relayOptions.onConnection = [this, code = region.RegionCode, homeRelay](const derp::ConnectionEvent& event) {
      std::vector<LogAttr> attrs{{"region", code}, {"node", event.node}, {"host", event.host}};
      if (event.reason) attrs.emplace_back("error", *event.reason);
      log(event.connected ? "relay connected" : "relay disconnected", attrs);
      if (!homeRelay || !options.onHomeRelay) return;
      // A lost login is said too, with its reason: until the next one, peers cannot reach us.
      if (event.connected) {
        options.onHomeRelay({.connected = true, .region = code, .node = event.node, .host = event.host});
      } else {
        options.onHomeRelay(
            {.failure = event.reason, .region = code, .lost = true, .node = event.node, .host = event.host});
      }
    };
    if (homeRelay && options.onHomeRelay) {
      relayOptions.onConnectFailure = [this, code = region.RegionCode](const Error& error) {
        options.onHomeRelay({.failure = error, .region = code});
      };
    }
    entry->client = VELON_TRY(derp::Client::start(std::move(relayOptions)));
    return entry;
  }

  void onPeerGone(const NodePublicKey& peer) {
    if (!isDialed(peer)) return;
    Route route = routeFor(peer);
    if (route.device == nullptr) return;
    route.device->device->peerAbsent(peer, Clock::now(), options.retryAfterPeerGone);
    tickWake.notify_one();
  }

  Route routeFor(const NodePublicKey& peer) const {
    std::lock_guard lock(mu);
    auto it = routes.find(peer);
    Route route = it == routes.end() ? Route{} : it->second;
    if (route.device == nullptr && !devices.empty()) route.device = devices.front().get();
    if (route.relay == nullptr && !relays.empty()) route.relay = relays.front().get();
    return route;
  }

  // Inbound path, on the relay client's I/O thread: decrypt, then hand packets to the stack.
  void onRelayPacket(RelayEntry* relay, const NodePublicKey& source, std::span<const std::uint8_t> packet) {
    DeviceEntry* device = nullptr;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      auto it = routes.find(source);
      if (it != routes.end()) device = it->second.device;
      if (device == nullptr) device = devices.front().get();
    }
    auto now = Clock::now();
    auto out = device->device->handleMessage(source, packet, now);
    // Any relay can name any sender: only a message the device authenticated says which relay
    // the peer is behind. Replies go back through the relay the peer last spoke through; a new
    // route is kept only for a peer with a session (one admitted or dialed) that came through a
    // relay other than the home one.
    if (out.authenticated) {
      bool newRoute = false;
      {
        std::lock_guard lock(mu);
        auto it = routes.find(source);
        if (it != routes.end()) {
          it->second.relay = relay;
        } else {
          newRoute = !closed && relay != relays.front().get();
        }
      }
      if (newRoute && device->device->hasSession(source, now)) {
        std::lock_guard lock(mu);
        if (!closed) routes.try_emplace(source, Route{device, relay});
      }
    }
    carryOut(out, ReplyPath{source, relay});
  }

  // Outbound path, on whichever thread the stack sends from. The stack names the peer of the
  // connection: two peers may share the packet's destination address.
  void onStackOutput(std::span<const std::uint8_t> ipPacket, const netstack::PeerId& to) {
    NodePublicKey peer = keyOf(to);
    Route route = routeFor(peer);
    if (route.device == nullptr) return;
    // The device itself refuses to start a handshake with a peer we did not dial.
    auto out = route.device->device->sendPacket(peer, ipPacket, Clock::now());
    if (!out) return;
    carryOut(*out);
    if (!out->messages.empty()) tickWake.notify_one();  // a handshake may have started
  }

  // The relay a message to `peer` arrived through, for the replies it causes.
  struct ReplyPath {
    NodePublicKey peer;
    RelayEntry* relay = nullptr;
  };

  void carryOut(const wireguard::DeviceOutput& out, std::optional<ReplyPath> reply = std::nullopt) {
    for (const auto& message : out.messages) {
      RelayEntry* relay = reply && reply->peer == message.to ? reply->relay : routeFor(message.to).relay;
      if (relay == nullptr) continue;
      // A relay that is not connected drops the message; WireGuard's own retries cover it.
      (void)relay->client->send(message.to, message.bytes);
    }
    for (const auto& packet : out.packets) stack->deliver(packet.bytes, peerIdOf(packet.from));
    for (const auto& peer : out.unreachable) {
      log("peer unreachable: handshake attempts ran out", {{"peer", peer.text()}});
    }
  }

  std::optional<NodePublicKey> peerFor(std::uint32_t address) const {
    DeviceEntry* primary = nullptr;
    {
      std::lock_guard lock(mu);
      auto it = dialedAddresses.find(address);
      if (it != dialedAddresses.end()) return it->second;
      if (devices.empty()) return std::nullopt;
      primary = devices.front().get();
    }
    return primary->device->peerForAddress(address);
  }

  std::vector<DeviceEntry*> deviceList() const {
    std::lock_guard lock(mu);
    std::vector<DeviceEntry*> list;
    for (const auto& d : devices) list.push_back(d.get());
    return list;
  }

  void tickLoop() {
    std::unique_lock lock(tickMu);
    bool hadConnections = false;
    while (!tickStop) {
      auto now = Clock::now();
      auto wakeAt = now + kTickInterval;
      lock.unlock();
      for (DeviceEntry* entry : deviceList()) {
        carryOut(entry->device->tick(now));
        if (auto next = entry->device->nextTick(); next && *next < wakeAt) wakeAt = *next;
      }
      if (options.onQuiet) {
        bool has = stack->connectionCount() > 0;
        if (hadConnections && !has) options.onQuiet();
        hadConnections = has;
      }
      lock.lock();
      if (tickStop) break;
      tickWake.wait_until(lock, wakeAt);
    }
  }

  void onAccept(std::shared_ptr<netstack::Connection> conn) {
    std::uint16_t port = conn->localEndpoint().port;
    ConnectionHandler handler = options.onConnection ? options.onConnection(port) : ConnectionHandler{};
    if (!handler) {
      conn->abort();
      return;
    }
    auto slot = shares->take(keyOf(conn->group()));
    if (!slot) {
      log("connection refused: the peer's group runs its share of handlers", {{"port", unsigned{port}}});
      conn->abort();
      return;
    }
    // The slot goes with the job, once the handler has ended (also when it is not started).
    bool started = handlers->tryRun([this, conn, handler = std::move(handler),
                                     slot = std::make_shared<HandlerShares::Slot>(std::move(*slot))]() mutable {
      handlerOf = this;
      Connection wrapped(std::move(conn));
      handler(wrapped);
      (void)wrapped.close();
      handlerOf = nullptr;
    });
    if (!started) {
      log("connection refused: too many connections at once", {{"port", unsigned{port}}});
      conn->abort();
    }
  }

  Status closeAll() {
    {
      std::unique_lock lock(mu);
      if (closed) {
        // Another close is tearing down; return when it is done. Not on a handler thread of
        // this endpoint: the first close waits for that thread, and it would wait back.
        if (!onOwnHandlerThread()) closeDone.wait(lock, [this] { return closeFinished; });
        return {};
      }
      closed = true;
    }
    // Dials in progress end (their context is cancelled) before anything they use goes.
    lifetime.cancel();
    {
      std::unique_lock lock(mu);
      dialsDone.wait(lock, [this] { return activeDials == 0; });
    }
    // Connections first (their resets still go out through the relays), then the threads that
    // run handlers, then the timers, then the relays, whose I/O threads feed everything else.
    if (stack) stack->close();
    if (handlers) handlers->stop();
    {
      std::lock_guard lock(tickMu);
      tickStop = true;
    }
    tickWake.notify_all();
    if (ticker.joinable()) ticker.join();
    std::vector<RelayEntry*> open;
    {
      std::lock_guard lock(mu);
      for (auto& relay : relays) open.push_back(relay.get());
    }
    // Not under mu: closing waits for the I/O thread, which may be waiting for mu.
    for (RelayEntry* relay : open) relay->client->close();
    {
      // Under the lock: a waiting close may return and its owner free the endpoint at once.
      std::lock_guard lock(mu);
      closeFinished = true;
      closeDone.notify_all();
    }
    return {};
  }

  // The endpoint whose handler runs on this thread, if any.
  static thread_local const Impl* handlerOf;
  bool onOwnHandlerThread() const { return handlerOf == this; }

  // Counts a dial from its closed check until it leaves, so that close can wait for it.
  class DialScope {
   public:
    explicit DialScope(Impl& e) : e_(e) {}
    ~DialScope() {
      // Notified under the lock: once close sees the count reach zero it may free everything.
      std::lock_guard lock(e_.mu);
      --e_.activeDials;
      e_.dialsDone.notify_all();
    }
    DialScope(const DialScope&) = delete;
    DialScope& operator=(const DialScope&) = delete;

   private:
    Impl& e_;
  };
};

thread_local const Endpoint::Impl* Endpoint::Impl::handlerOf = nullptr;

Endpoint::Endpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Endpoint::~Endpoint() { (void)close(); }

Result<std::unique_ptr<Endpoint>> Endpoint::start(const Context& ctx, EndpointOptions options) {
  if (auto err = ctx.err()) return fail(*err);
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  Impl& e = *impl;
  e.ownKey = e.options.privateKey.publicKey();
  e.ownAddress = e.options.addressFor ? e.options.addressFor(e.ownKey) : tunnelAddressFor(e.ownKey);
  if (e.options.log) {
    // The relay clients' records go to the owner as they are, for its own log to format once.
    e.logger = Logger::forwarding(
        [sink = e.options.log](LogLevel, std::string_view message, const std::vector<LogAttr>& attrs) {
          sink(message, attrs);
        },
        LogLevel::Debug);
  }
  for (const auto& range : e.options.servedPorts) {
    if (range.first == 0 || range.first > range.last) {
      return fail("invalid served port range " + std::to_string(range.first) + "-" + std::to_string(range.last));
    }
  }

  if (e.options.region) {
    e.home = *e.options.region;
  } else {
    if (e.options.relayListURL.empty()) return fail("no relay region given and no relay list to choose from");
    auto list = VELON_TRY(fetchRelayList(ctx, e.options.relayListURL));
    RelayProbe probe = e.options.probe ? e.options.probe : RelayProbe(measureRelayNode);
    e.home = VELON_TRY(chooseRegion(ctx, list, e.options.preferredRegionID, probe));
    e.log("chose relay region", {{"region", e.home.RegionCode}});
  }
  e.addressText = formatAddress(Address{e.ownKey, e.options.presharedKey, e.ownAddress, {e.home}});

  e.devices.push_back(VELON_TRY(e.makeDevice(e.options.presharedKey, true)));

  netstack::StackOptions stackOptions;
  stackOptions.address = netstack::Ipv4Address(e.ownAddress);
  stackOptions.output = [&e](std::span<const std::uint8_t> packet, const netstack::PeerId& to) {
    e.onStackOutput(packet, to);
  };
  stackOptions.tcp = e.options.tcp;
  const GroupLimits& limits = e.options.groupLimits;
  stackOptions.maxConnectionsPerGroup = limits.connections;
  stackOptions.maxPendingPerGroup = limits.handshakes;
  if (e.options.groupOf) {
    stackOptions.groupOf = [&e](const netstack::PeerId& peer) { return peerIdOf(e.options.groupOf(keyOf(peer))); };
  }
  e.stack = VELON_TRY_WRAP(netstack::Stack::create(std::move(stackOptions)), "start network stack");
  e.handlers = std::make_unique<HandlerThreads>(e.options.maxHandlers, HandlerThreads::kDefaultLinger, ThreadStarter{},
                                                e.options.onQuiet);
  e.shares = std::make_unique<HandlerShares>(HandlerShares::Limits{
      .total = e.options.maxHandlers,
      .perGroup = limits.handlers,
      .reserved = limits.reservedHandlers,
      .reservedShare = limits.reservedShare,
  });
  if (!e.options.servedPorts.empty()) {
    std::vector<netstack::PortRange> ports;
    for (const auto& range : e.options.servedPorts) ports.push_back({range.first, range.last});
    VELON_TRY_WRAP(e.stack->listen(std::move(ports),
                                   [&e](std::shared_ptr<netstack::Connection> conn) { e.onAccept(std::move(conn)); }),
                   "serve tunnel ports");
  }

  auto relay = e.makeRelay(e.home, true);
  if (!relay) {
    (void)e.closeAll();
    return wrap(std::move(relay).error(), "connect to relay region " + e.home.RegionCode);
  }
  {
    std::lock_guard lock(e.mu);
    e.relays.push_back(std::move(*relay));
  }
  auto ticker = tryStartThread([&e] { e.tickLoop(); });
  if (!ticker) {
    (void)e.closeAll();
    return wrap(std::move(ticker).error(), "start tunnel timers");
  }
  e.ticker = std::move(*ticker);
  return std::unique_ptr<Endpoint>(new Endpoint(std::move(impl)));
}

Status Endpoint::waitConnected(const Context& ctx) const {
  derp::Client* home = nullptr;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed || impl_->relays.empty()) return fail(Error(kClosed));
    home = impl_->relays.front()->client.get();
  }
  return home->waitConnected(ctx);
}

std::string Endpoint::addressText() const { return impl_->addressText; }
NodePublicKey Endpoint::publicKey() const { return impl_->ownKey; }
std::uint32_t Endpoint::tunnelAddress() const { return impl_->ownAddress; }
const derp::Region& Endpoint::homeRegion() const { return impl_->home; }

std::optional<NodePublicKey> Endpoint::peerFor(std::uint32_t tunnelAddress) const {
  return impl_->peerFor(tunnelAddress);
}

void Endpoint::disconnect(const NodePublicKey& peer) {
  Impl& e = *impl_;
  // Connections first, while their resets can still reach the peer.
  e.stack->abortConnectionsWith(peerIdOf(peer));
  {
    // A dialed peer is admitted without asking; after a disconnect it is asked again.
    std::lock_guard lock(e.dialedMu);
    e.dialed.erase(peer);
  }
  for (auto* entry : e.deviceList()) entry->device->disconnect(peer);
  {
    std::lock_guard lock(e.mu);
    e.routes.erase(peer);
    std::erase_if(e.dialedAddresses, [&peer](const auto& entry) { return entry.second == peer; });
  }
  // A segment decrypted before the sessions went may have opened a connection meanwhile.
  e.stack->abortConnectionsWith(peerIdOf(peer));
}

Result<std::unique_ptr<Connection>> Endpoint::dial(const Context& ctx, std::string_view addressText,
                                                    std::uint16_t port) {
  auto address = VELON_TRY_WRAP(parseAddress(addressText), "dial");
  Impl& e = *impl_;
  if (address.key == e.ownKey) return fail("dial: the address is this endpoint's own");
  auto bounded = ctx.withTimeout(e.options.dialTimeout);
  const derp::Region& region = address.regions.empty() ? e.home : address.regions.front();

  {
    std::lock_guard lock(e.mu);
    if (e.closed) return fail(Error(kClosed));
    ++e.activeDials;
  }
  Impl::DialScope scope(e);
  // Close cancels the dial; it waits for the dial to leave before it tears anything down.
  DoneRegistration closing = e.lifetime.onDone([bounded] { bounded.cancel(); });
  auto closedOr = [&e](Error err) -> Error { return e.lifetime.done() ? Error(kClosed) : std::move(err); };

  Impl::Route route;
  {
    std::lock_guard create(e.createMu);
    {
      std::lock_guard lock(e.mu);
      for (auto& d : e.devices) {
        if (d->psk == address.psk) route.device = d.get();
      }
      for (auto& r : e.relays) {
        if (sameRelay(r->region, region)) {
          route.relay = r.get();
          break;
        }
      }
    }
    // New devices and relay clients are made outside mu (a relay client starts threads) but
    // under createMu, so a concurrent dial finds them instead of making its own.
    if (route.device == nullptr) {
      auto device = VELON_TRY_WRAP(e.makeDevice(address.psk, false), "dial");
      std::lock_guard lock(e.mu);
      route.device = device.get();
      e.devices.push_back(std::move(device));
    }
    if (route.relay == nullptr) {
      auto relay = VELON_TRY_WRAP(e.makeRelay(region, false), "dial: connect to relay region " + region.RegionCode);
      std::lock_guard lock(e.mu);
      route.relay = relay.get();
      e.relays.push_back(std::move(relay));
    }
  }
  {
    std::lock_guard lock(e.dialedMu);
    e.dialed.insert(address.key);
  }
  route.device->device->allowInitiation(address.key);
  {
    std::lock_guard lock(e.mu);
    e.routes[address.key] = route;
    e.dialedAddresses[address.ip] = address.key;
  }
  // A handshake sent before the relay has logged in would be lost and retried only seconds later.
  if (auto connected = route.relay->client->waitConnected(bounded); !connected) {
    return wrap(closedOr(std::move(connected).error()), "dial: connect to relay region " + region.RegionCode);
  }
  auto conn = e.stack->connect(bounded, netstack::Ipv4Address(address.ip), port, peerIdOf(address.key));
  if (!conn) {
    return wrap(closedOr(std::move(conn).error()), "dial " + ipv4Text(address.ip) + ":" + std::to_string(port));
  }
  return std::make_unique<Connection>(std::move(*conn));
}

void Endpoint::checkRelays(derp::Client::Check how, std::string_view reason) {
  std::vector<derp::Client*> clients;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
    for (auto& relay : impl_->relays) clients.push_back(relay->client.get());
  }
  // Asking returns at once; the clients stay until close, which cannot run while mu was held
  // and does not free them before it returns.
  for (derp::Client* client : clients) client->checkConnection(how, reason);
}

Status Endpoint::close() { return impl_->closeAll(); }

}  // namespace velon::tunnelnet
