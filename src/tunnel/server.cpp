#include "tunnel/server.h"

#include <memory>
#include <mutex>

#include "base/memory_release.h"
#include "protocol/error.h"
#include "tunnel/command_line.h"

namespace velon::tunnel {

namespace {

using Clock = std::chrono::steady_clock;

protocol::Response fixedFailure(std::string_view code, std::string message) {
  protocol::Response response;
  response.version = protocol::kProtocolVersion;
  response.code = code;
  response.error = std::move(message);
  return response;
}

// Logs the home relay connection as it really is: connected only once the relay session is up,
// and an outage once, with its reason: the loss of a connection that was up (the relay hung up,
// it stopped answering, the network changed), or the first failed attempt when none had come
// up. The attempts that fail during an outage go to the library's debug lines only, so that a
// relay that keeps refusing, or a network that stays down, does not fill the log.
std::function<void(const tunnelnet::HomeRelayReport&)> relayReporter(const Logger& logger) {
  struct Reported {
    std::mutex mu;
    bool inOutage = false;
  };
  auto reported = std::make_shared<Reported>();
  return [logger, reported](const tunnelnet::HomeRelayReport& report) {
    if (report.connected) {
      {
        std::lock_guard lock(reported->mu);
        reported->inOutage = false;
      }
      // Which node of the region: it changes when one fails and when the client goes back.
      logger.info("connected to the relay", {{"region", report.region}, {"node", report.node}, {"host", report.host}});
      return;
    }
    if (!report.failure) return;
    {
      std::lock_guard lock(reported->mu);
      if (reported->inOutage) return;
      reported->inOutage = true;
    }
    if (report.lost) {
      logger.warn("lost the connection to the relay; reconnecting",
                  {{"region", report.region}, {"node", report.node}, {"error", report.failure->text()}});
    } else {
      logger.warn("couldn't connect to the relay; retrying",
                  {{"region", report.region}, {"error", report.failure->text()}});
    }
  };
}

tunnelnet::NodePublicKey phoneKeyOf(const state::Store& store, const tunnelnet::NodePublicKey& key) {
  auto phone = store.ClientFor(key.text());
  if (!phone) return key;
  auto main = tunnelnet::parseNodePublicKey(phone->publicKey);
  return main ? *main : key;
}

}  // namespace

Server::Server(std::shared_ptr<state::Store> store, executor::Executor executor,
               std::shared_ptr<protocol::ReplayCache> replay, Logger logger, Options options,
               RelayProbe measure, ServerSettings settings)
    : store_(std::move(store)),
      executor_(std::move(executor)),
      replay_(replay ? std::move(replay) : std::make_shared<protocol::ReplayCache>()),
      logger_(std::move(logger)),
      options_(std::move(options)),
      measure_(measure ? std::move(measure) : RelayProbe(measureRelay)),
      settings_(std::move(settings)) {
  relay_.since = now();
}

Server::~Server() {
  delayed_.stop();
  (void)Close();
}

Status Server::Start(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (endpoint_) return fail("start tunnel: the tunnel is already running");
  }
  Status started = startEndpoint(ctx);
  if (!started) noteStartFailed(started.error());
  return started;
}

Status Server::startEndpoint(const Context& ctx) {
  auto nodeKey = VELON_TRY(store_->NodeKey());
  auto presharedKey = VELON_TRY(store_->PresharedKey());
  auto region = VELON_TRY(pinnedRegion());
  if (region && options_.RegionFile.empty()) region = refreshedRegion(ctx, *region);
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(relayMu_);
    generation = ++starts_;
    reporting_ = generation;
  }

  tunnelnet::EndpointOptions endpointOptions = settings_.endpoint;
  endpointOptions.privateKey = nodeKey;
  endpointOptions.presharedKey = presharedKey;
  endpointOptions.region = std::move(region);
  endpointOptions.preferredRegionID = options_.RegionID;
  endpointOptions.relayListURL = relayListURL();
  endpointOptions.probe = measure_;
  endpointOptions.log = [logger = logger_.with({{"component", kLibraryComponent}})](
                            std::string_view message, const std::vector<LogAttr>& attrs) {
    logger.logRecord(LogLevel::Debug, message, attrs);
  };
  endpointOptions.onHomeRelay = [this, generation, log = relayReporter(logger_)](
                                    const tunnelnet::HomeRelayReport& report) {
    // A closing endpoint's relay connections end too: that is no outage to warn about.
    if (noteRelay(generation, report)) log(report);
  };
  // Phones that are not paired cannot even establish a tunnel.
  endpointOptions.admit = [store = store_](const tunnelnet::NodePublicKey& peer) {
    return store->HasClient(peer.text());
  };
  // All keys of one phone share one phone's limits; its main key names it.
  endpointOptions.groupOf = [store = store_](const tunnelnet::NodePublicKey& peer) {
    return phoneKeyOf(*store, peer);
  };
  endpointOptions.servedPorts = {{kCommandPort, kCommandPort}};
  // A resident service returns to about its idle size once a burst of phones is over: the
  // commands it recorded that have expired go first, then the memory they and the burst took.
  endpointOptions.onQuiet = [replay = replay_] {
    replay->Sweep(now());
    releaseFreeMemory();
  };
  endpointOptions.onConnection = [this](std::uint16_t port) -> tunnelnet::ConnectionHandler {
    if (port != kCommandPort) return {};
    return [this](tunnelnet::Connection& conn) { handle(conn); };
  };

  auto started = tunnelnet::Endpoint::start(ctx, std::move(endpointOptions));
  if (!started) return wrap(std::move(started).error(), "start tunnel");
  std::shared_ptr<tunnelnet::Endpoint> endpoint = std::move(*started);
  noteStarted(generation, endpoint->homeRegion());
  {
    std::lock_guard lock(mu_);
    endpoint_ = endpoint;
  }
  if (auto pinned = persistRegion(*endpoint); !pinned) {
    logger_.warn("unable to pin relay region; phones may need to pair again after a restart",
                 {{"error", pinned.error()}});
  }
  return {};
}

Status Server::Close() {
  std::shared_ptr<tunnelnet::Endpoint> endpoint;
  {
    std::lock_guard lock(mu_);
    endpoint = std::move(endpoint_);
    endpoint_.reset();
  }
  if (!endpoint) return {};
  {
    // Reports of the closing endpoint no longer count.
    std::lock_guard lock(relayMu_);
    reporting_ = 0;
  }
  Status closed = endpoint->close();
  noteClosed();
  return closed;
}

RelayState Server::Relay() const {
  std::lock_guard lock(relayMu_);
  return relay_;
}

void Server::setConnectedLocked(bool connected) {
  if (relay_.connected == connected) return;
  relay_.connected = connected;
  relay_.since = now();
}

void Server::noteStartFailed(const Error& error) {
  std::lock_guard lock(relayMu_);
  reporting_ = 0;
  setConnectedLocked(false);
  relay_.node.clear();
  relay_.lastFailure = error.text();
}

void Server::noteStarted(std::uint64_t generation, const derp::Region& home) {
  std::lock_guard lock(relayMu_);
  if (generation != reporting_) return;
  relay_.regionCode = home.RegionCode;
  relay_.regionName = home.RegionName;
}

bool Server::noteRelay(std::uint64_t generation, const tunnelnet::HomeRelayReport& report) {
  std::lock_guard lock(relayMu_);
  if (generation != reporting_) return false;
  setConnectedLocked(report.connected);
  relay_.node = report.connected ? report.host : std::string();
  if (report.connected) {
    relay_.lastFailure.clear();
  } else if (report.lost) {
    // The relay client's own reason: no answer to a ping, the socket's error, a moved route.
    relay_.lastFailure = report.failure ? Error::wrap(*report.failure, std::string(kRelayLostText)).text()
                                        : std::string(kRelayLostText);
  } else if (report.failure) {
    relay_.lastFailure = report.failure->text();
  }
  return true;
}

void Server::noteClosed() {
  std::lock_guard lock(relayMu_);
  setConnectedLocked(false);
  relay_.node.clear();
  // Closed on purpose: no failure is pending.
  relay_.lastFailure.clear();
}

std::string Server::Address() const {
  std::lock_guard lock(mu_);
  return endpoint_ ? endpoint_->addressText() : std::string();
}

void Server::CheckConnection(tunnelnet::derp::Client::Check how, std::string_view reason) {
  std::shared_ptr<tunnelnet::Endpoint> endpoint;
  {
    std::lock_guard lock(mu_);
    endpoint = endpoint_;
  }
  if (endpoint) endpoint->checkRelays(how, reason);
}

void Server::Disconnect(std::string_view key) {
  auto peer = tunnelnet::parseNodePublicKey(key);
  if (!peer) return;
  std::shared_ptr<tunnelnet::Endpoint> endpoint;
  {
    std::lock_guard lock(mu_);
    endpoint = endpoint_;
  }
  if (endpoint) endpoint->disconnect(*peer);
}

void Server::handle(tunnelnet::Connection& conn) {
  // The endpoint closes the connection when this returns, whatever the outcome.
  conn.setDeadline(Clock::now() + settings_.exchangeLimit);

  // The key of the session that carried the connection, not the owner of its source address:
  // two phones' keys may derive the same tunnel address.
  std::string sender = conn.peer().text();
  // Asked again per connection: a phone revoked while its tunnel is up is refused here.
  auto phone = store_->ClientFor(sender);
  if (!phone) {
    writeResponse(conn, fixedFailure(protocol::kCodeNotPaired, "this phone is not paired with the bridge"));
    return;
  }
  if (auto seen = store_->Seen(sender, now()); !seen) {
    logger_.warn("couldn't record when a phone was last seen", {{"error", seen.error()}});
  }

  auto line = readCommandLine([&conn](std::span<std::uint8_t> buffer) { return conn.read(buffer); });
  if (!line) {
    logger_.debug("read command", {{"error", line.error()}});
    return;
  }
  auto command = protocol::decodeCommand(*line);
  if (!command) {
    writeResponse(conn, fixedFailure(protocol::kCodeInvalidRequest, "invalid command"));
    return;
  }

  Executed executed = execute(sender, phone->publicKey, *command);
  writeResponse(conn, executed.response);
  if (!executed.cutOff.empty()) {
    bool scheduled = delayed_.after(settings_.disconnectDelay, [this, keys = std::move(executed.cutOff)] {
      for (const auto& key : keys) Disconnect(key);
    });
    // The keys are no longer paired, so their connections are refused anyway; only the tunnel
    // sessions stay until they end.
    if (!scheduled) logger_.warn("couldn't schedule cutting off the phone's old keys");
  }
}

void Server::writeResponse(tunnelnet::Connection& conn, const protocol::Response& response) {
  // One write; a failure needs no handling, the connection is closed next anyway.
  (void)conn.write(protocol::encodeResponse(response) + "\n");
}

}  // namespace velon::tunnel
