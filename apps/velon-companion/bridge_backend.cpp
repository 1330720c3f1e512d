#include "apps/velon-companion/bridge_backend.h"

#include "apps/velon-companion/bridge_runtime.h"

namespace velon::cli {

RemoteParts remoteParts(const std::shared_ptr<RemoteTunnel>& remote, std::shared_ptr<pairing::Manager> pairing) {
  // Both pointers share ownership of the whole RemoteTunnel while pointing at one member, so
  // holding either keeps the server, seam and keeper alive.
  return {std::shared_ptr<KeeperTunnel>(remote, &remote->seam), std::shared_ptr<relay>(remote, &remote->keeper),
          std::move(pairing)};
}

bridgeBackend::bridgeBackend(state::Settings settings, std::shared_ptr<state::Store> store, RemoteParts remote,
                             Context running, PairingTimings timings)
    : settings_(settings),
      store_(std::move(store)),
      remote_(std::move(remote)),
      running_(std::move(running)),
      timings_(timings) {}

Result<pairing::Session> bridgeBackend::BeginPairing(const Context& ctx, std::string_view host) {
  if (!remote_.pairing || !remote_.keeper) return fail(std::string(kRemoteBridgeOffMessage));
  relay& keeper = *remote_.keeper;
  keeper.holdUntil(std::chrono::steady_clock::now() + timings_.hold);

  // Once the bridge stops, its keeper no longer brings the tunnel up: waiting on is pointless.
  Context waiting = ctx.withCancel();
  DoneRegistration stopping = running_.onDone([waiting] { waiting.cancel(); });
  VELON_TRY(keeper.waitForAddress(timings_.addressWait, waiting));

  auto session = remote_.pairing->Begin(host);
  // The session's life as a duration, read at once, so that a later step of the wall clock does
  // not move the hold.
  if (session) keeper.holdUntil(std::chrono::steady_clock::now() + (session->expiresAt - now()) + timings_.hold);
  return session;
}

control::Status bridgeBackend::Status() {
  state::State snapshot = store_->Snapshot();
  control::Status status;
  status.name = snapshot.bridgeName;
  if (remote_.tunnel) {
    status.address = remote_.tunnel->Address();
    tunnel::RelayState relay = remote_.tunnel->Relay();
    bool needed = remote_.keeper && remote_.keeper->needed();
    status.relay = control::RelayStatus{
        .connected = relay.connected,
        .regionCode = relay.regionCode,
        .regionName = relay.regionName,
        .since = relay.since,
        .reason = relayReason(relay, needed),
        .lastFailure = relay.lastFailure,
        .node = relay.node,
    };
  }
  status.clients = std::move(snapshot.clients);
  status.settings = settings_;
  return status;
}

Result<bool> bridgeBackend::Revoke(std::string_view publicKey) {
  state::Client phone = store_->ClientFor(publicKey).value_or(state::Client{});
  bool removed = VELON_TRY(store_->RemoveClient(publicKey));
  // At once, unlike a phone unpairing itself: nobody waits for an answer through the tunnel.
  if (remote_.tunnel) {
    for (const std::string& key : phone.Keys()) remote_.tunnel->Disconnect(key);
  }
  // The last phone gone: the keeper starts counting the tunnel's idle time now.
  if (removed && remote_.keeper) remote_.keeper->wake();
  return removed;
}

std::string bridgeBackend::relayReason(const tunnel::RelayState& relay, bool needed) {
  if (relay.connected) return {};
  if (!relay.lastFailure.empty()) return relay.lastFailure;
  // Closed on purpose, or on its way up.
  return needed ? std::string(kRelayConnectingText) : std::string(kRelayNotNeededText);
}

}  // namespace velon::cli
