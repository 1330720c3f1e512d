#include "control_link.h"

#include <optional>
#include <utility>

#include "base/context.h"
#include "control/client.h"
#include "qr/qr.h"
#include "state/directories.h"

namespace velon::tray {

namespace {

BridgeStatus fromControlStatus(control::Status status) {
  BridgeStatus out;
  out.name = std::move(status.name);
  out.settings = status.settings;
  // A tunnel that is merely not needed (no phone paired) is no fault.
  out.relayUnreachable = status.relay && !status.relay->connected && !status.relay->lastFailure.empty();
  out.clients.reserve(status.clients.size());
  for (state::Client& c : status.clients) out.clients.push_back({std::move(c.name), std::move(c.publicKey)});
  return out;
}

class ControlLink final : public CompanionLink {
 public:
  explicit ControlLink(ControlLinkOptions options) : options_(options) {}

  Fetched fetchStatus() override {
    auto [client, state] = controlClient();
    if (!client) return {state, std::nullopt};
    auto status = client->GetStatus(Context::background().withTimeout(options_.statusDeadline));
    // Refused, too slow, an error answer or one that does not decode: all read as not running.
    if (!status) return {CompanionState::NotRunning, std::nullopt};
    return {CompanionState::Ready, fromControlStatus(std::move(*status))};
  }

  Result<PairingSession> beginPairing() override {
    auto [client, state] = controlClient();
    if (!client) return fail(std::string(stateText(state)));
    // No address of its own: the bridge offers this computer's addresses to the phone.
    pairing::Session session = VELON_TRY(
        client->BeginPairing(Context::background().withTimeout(options_.requestDeadline), ""));
    return PairingSession{std::move(session.uri), session.expiresAt};
  }

  Status unpair(const std::string& publicKey) override {
    auto [client, state] = controlClient();
    if (!client) return fail(std::string(stateText(state)));
    // Whether a phone was removed does not matter: the next refresh shows the list as it is.
    auto removed = client->Revoke(Context::background().withTimeout(options_.requestDeadline), publicKey);
    if (!removed) return fail(removed.error());
    return {};
  }

 private:
  std::pair<std::optional<control::Client>, CompanionState> controlClient() const {
    std::string dir = state::SystemDirectory();
    TokenRead token = readToken(dir);
    if (!token.token) return {std::nullopt, token.state};
    control::ListenerTrust trust = control::trustFor(dir);
    trust.listeners = options_.listeners;
    trust.peers = options_.peers;
    return {control::Client(std::move(*token.token), std::move(trust),
                            {.timeout = options_.clientTimeout, .port = options_.port}),
            CompanionState::Ready};
  }

  ControlLinkOptions options_;
};

}  // namespace

std::shared_ptr<CompanionLink> makeControlLink(ControlLinkOptions options) {
  return std::make_shared<ControlLink>(options);
}

Result<ModuleGrid> encodePairingCode(std::string_view text) {
  qr::Code code = VELON_TRY_WRAP(qr::Encode(text, {.level = qr::Level::M}), "encode pairing code");
  // The cast comes first so that the multiplication is done in size_t, not int.
  ModuleGrid grid{code.size(), std::vector<bool>(static_cast<std::size_t>(code.size()) * code.size())};
  for (int row = 0; row < code.size(); ++row) {
    for (int column = 0; column < code.size(); ++column) {
      // The encoder takes the column first, while the grid is stored row by row: with 21 modules a
      // side, row 2 and column 3 land at index 2 x 21 + 3 = 45.
      grid.dark[static_cast<std::size_t>(row) * code.size() + column] = code.dark(column, row);
    }
  }
  return grid;
}

}  // namespace velon::tray
