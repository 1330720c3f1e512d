#pragma once
// The control API's backend in the running bridge: status, pairing and revocation.

#include <chrono>
#include <memory>
#include <string_view>

#include "apps/velon-companion/relay_keeper.h"
#include "base/context.h"
#include "control/server.h"
#include "pairing/manager.h"
#include "state/settings.h"
#include "state/store.h"
#include "tunnel/server.h"

namespace velon::cli {

// The tunnel server with the relay keeper that starts and closes it, kept together so that
// the keeper's view of the server lives exactly as long as both.
struct RemoteTunnel {
  RemoteTunnel(std::shared_ptr<tunnel::Server> server, std::shared_ptr<state::Store> store, Logger logger,
               RelayTimings timings)
      : server(std::move(server)), seam(*this->server), keeper(seam, std::move(store), std::move(logger), timings) {
    // The keeper hears of a phone that unpaired itself at once, so that an unneeded tunnel
    // closes on time.
    this->server->OnPhoneRemoved(keeper.waker());
  }
  RemoteTunnel(const RemoteTunnel&) = delete;
  RemoteTunnel& operator=(const RemoteTunnel&) = delete;

  std::shared_ptr<tunnel::Server> server;
  ServerTunnel seam;
  relay keeper;
};

// Why the relay is not connected when no failure says why.
inline constexpr std::string_view kRelayNotNeededText = "no phones are paired";
inline constexpr std::string_view kRelayConnectingText = "connecting to the relay";

struct PairingTimings {
  std::chrono::milliseconds hold;         // the tunnel stays up this long beyond a pairing
  std::chrono::milliseconds addressWait;  // how long a pairing waits for the tunnel's address
};

// The parts of the bridge behind Remote Bridge; all null when it is off.
struct RemoteParts {
  std::shared_ptr<KeeperTunnel> tunnel;
  std::shared_ptr<relay> keeper;
  std::shared_ptr<pairing::Manager> pairing;
};

// Views of one RemoteTunnel that keep it alive.
RemoteParts remoteParts(const std::shared_ptr<RemoteTunnel>& remote, std::shared_ptr<pairing::Manager> pairing);

class bridgeBackend final : public control::Backend {
 public:
  // A pairing that waits for the tunnel also gives up when `running` (the bridge's own
  // context) ends.
  bridgeBackend(state::Settings settings, std::shared_ptr<state::Store> store, RemoteParts remote, Context running,
                PairingTimings timings);

  Result<pairing::Session> BeginPairing(const Context& ctx, std::string_view host) override;
  Result<bool> Revoke(std::string_view publicKey) override;
  control::Status Status() override;

  // Why the relay is not connected, as the status says it.
  static std::string relayReason(const tunnel::RelayState& relay, bool needed);

 private:
  const state::Settings settings_;
  const std::shared_ptr<state::Store> store_;
  const RemoteParts remote_;
  const Context running_;
  const PairingTimings timings_;
};

}  // namespace velon::cli
