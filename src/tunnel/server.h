#pragma once
// The tunnel server: how phones away from home reach the bridge. It runs a tunnel endpoint
// homed in one relay region, admits only the keys of paired phones and serves TCP port 4100
// inside the tunnel, one command line in and one response line out per connection. It also
// keeps the relay region pinned in the state and judges whether it should move.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/time.h"
#include "executor/executor.h"
#include "protocol/command.h"
#include "protocol/replay_cache.h"
#include "protocol/response.h"
#include "state/store.h"
#include "tunnel/delayed_tasks.h"
#include "tunnel/region_latency.h"
#include "tunnelnet/endpoint/endpoint.h"

namespace velon::tunnel {

inline constexpr std::uint16_t kCommandPort = 4100;
// The whole exchange, reading and writing, must end within this time of the connection.
inline constexpr std::chrono::seconds kExchangeLimit{30};
// Keys cut off by an exchange stay connected this long, so that its response reaches the phone.
inline constexpr std::chrono::seconds kDisconnectDelay{5};
inline constexpr std::size_t kMaxExtraKeys = 4;
// The value of the component attribute on the tunnel library's debug lines.
inline constexpr std::string_view kLibraryComponent = "tunnelnet";

struct Options {
  std::string DERPMapURL;  // the relay list; empty: the one built into the program
  int RegionID = 0;        // preferred region for the tunnel library's own choice; 0: none
  // A region record used as it stands, the only place where InsecureForTests is honoured (the
  // administrator names it); empty: none.
  std::string RegionFile;
  std::string Version;     // the program version reported to phones
};

// What tests shorten or replace; the defaults are the product's.
struct ServerSettings {
  std::chrono::milliseconds exchangeLimit = kExchangeLimit;
  std::chrono::milliseconds disconnectDelay = kDisconnectDelay;
  // Endpoint settings that Start does not fill in itself (timings, relay dialer, TCP); Start
  // sets the keys, the region, the relay list, the callbacks, the served port and the probe.
  tunnelnet::EndpointOptions endpoint;
};

enum RegionHealth { RegionUndetermined, RegionHealthy, RegionUnreachable, RegionRemoved };

// The home relay connection as the bridge reports it. Peers reach the bridge only while it is
// connected: the endpoint's address exists before its relay has logged it in, and stays while
// the relay refuses it.
struct RelayState {
  bool connected = false;  // the home relay has logged the running endpoint in
  std::string regionCode;  // the running endpoint's home region, or the last one's
  std::string regionName;
  Time since = kZeroTime;  // when `connected` last changed; the server's creation at first
  // The last failure to start the tunnel, to log in at the relay, or to stay logged in, since
  // the last login or the last close; empty when there has been none.
  std::string lastFailure;
  // The node of the region logged in at, as logs name it (host:port), while connected.
  std::string node;
  bool operator==(const RelayState&) const = default;
};

// What a lost relay connection leaves as the last failure, before the relay client's reason
// ("lost the connection to the relay: no answer from the relay for 5s after a ping").
inline constexpr std::string_view kRelayLostText = "lost the connection to the relay";

class Server {
 public:
  Server(std::shared_ptr<state::Store> store, executor::Executor executor,
         std::shared_ptr<protocol::ReplayCache> replay, Logger logger, Options options,
         RelayProbe measure = measureRelay, ServerSettings settings = {});
  // Closes the endpoint if one runs; pending delayed disconnects are dropped.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts the endpoint in the pinned (and refreshed) region, or lets the tunnel library choose,
  // then pins the region it uses. ctx bounds the start only. Fails while an endpoint runs.
  Status Start(const Context& ctx);
  // Stops the endpoint if one runs and forgets it; succeeds when none runs.
  Status Close();
  // The endpoint's address text, empty while none runs.
  std::string Address() const;
  // The home relay connection of the running endpoint, or the last one's end.
  RelayState Relay() const;
  // Cuts off the peer with this key text if it parses and an endpoint runs.
  void Disconnect(std::string_view key);
  // Called, on a connection's thread, after a phone unpaired itself: whoever decides whether
  // the tunnel is still needed hears of it at once. Set before the first Start.
  void OnPhoneRemoved(std::function<void()> hook) { phoneRemoved_ = std::move(hook); }
  // Has the relay connection checked now (the network changed, the computer woke up), if an
  // endpoint runs. Returns at once.
  void CheckConnection(tunnelnet::derp::Client::Check how, std::string_view reason);

  // Region selection.
  std::optional<derp::Region> FasterRegion(const Context& ctx);
  RegionHealth CheckRegion(const Context& ctx);
  Status Pin(const derp::Region& region);
  Status Unpin();

 private:
  // One exchange's result: the response and the keys to cut off after it.
  struct Executed {
    protocol::Response response;
    std::vector<std::string> cutOff;
  };

  void handle(tunnelnet::Connection& conn);
  // sender: the key the command came with; phone: the main key of the phone that owns it.
  Executed execute(const std::string& sender, const std::string& phone, const protocol::Command& command);
  Result<std::vector<std::string>> authorizeKeys(const std::string& sender, const std::vector<std::string>& keys);
  protocol::BridgeInfo info() const;
  static void writeResponse(tunnelnet::Connection& conn, const protocol::Response& response);

  // Relay state: what a start, a report of the endpoint with this generation, and a close do.
  void noteStartFailed(const Error& error);
  void noteStarted(std::uint64_t generation, const derp::Region& home);
  // Whether the report counts: it comes from the endpoint running now.
  bool noteRelay(std::uint64_t generation, const tunnelnet::HomeRelayReport& report);
  void noteClosed();
  void setConnectedLocked(bool connected);

  Status startEndpoint(const Context& ctx);
  Result<std::optional<derp::Region>> pinnedRegion() const;
  std::optional<derp::Region> refreshedRegion(const Context& ctx, const derp::Region& pinned);
  Status persistRegion(const tunnelnet::Endpoint& endpoint);
  std::string relayListURL() const;
  Result<derp::RelayList> fetchRelayList(const Context& ctx) const;

  const std::shared_ptr<state::Store> store_;
  const executor::Executor executor_;
  const std::shared_ptr<protocol::ReplayCache> replay_;
  const Logger logger_;
  const Options options_;
  const RelayProbe measure_;
  const ServerSettings settings_;
  std::function<void()> phoneRemoved_;

  // Guards the endpoint reference only; never held while it starts, closes or disconnects.
  mutable std::mutex mu_;
  std::shared_ptr<tunnelnet::Endpoint> endpoint_;

  // Guards the relay state; never held while calling out.
  mutable std::mutex relayMu_;
  RelayState relay_;
  std::uint64_t starts_ = 0;
  std::uint64_t reporting_ = 0;  // the generation whose reports count; 0 while none runs

  DelayedTasks delayed_;
};

}  // namespace velon::tunnel
