// What the tunnel server does with a decoded command.
#include <algorithm>

#include "base/quote.h"
#include "protocol/error.h"
#include "tunnel/server.h"

namespace velon::tunnel {

namespace {

bool isLanAction(std::string_view action) {
  return action == protocol::kActionWake || action == protocol::kActionStatus ||
         action == protocol::kActionCompanion;
}

}  // namespace

Server::Executed Server::execute(const std::string& sender, const std::string& phone,
                                 const protocol::Command& command) {
  Executed out;
  protocol::Response& response = out.response;
  response.version = protocol::kProtocolVersion;
  response.id = command.id;
  response.ok = false;

  auto reject = [&](const protocol::Error& err) {
    response.code = err.Code;
    response.error = err.Message;
    logger_.info("command rejected", {{"action", command.action}, {"code", err.Code}});
  };

  // Counted per phone, whichever of its keys it used.
  if (auto valid = replay_->Validate(now(), command, phone); !valid) {
    reject(protocol::AsError(valid.error()));
    return out;
  }

  const std::string& action = command.action;
  if (action == protocol::kActionInfo) {
    response.bridge = info();
  } else if (isLanAction(action)) {
    auto outcome = executor_.Execute(command);
    if (!outcome) {
      reject(protocol::AsError(outcome.error()));
      return out;
    }
    response.awake = outcome->awake;
    response.responseTimeMs = outcome->responseTimeMs;
  } else if (action == protocol::kActionUnpair) {
    auto record = store_->ClientFor(sender);
    if (auto removed = store_->RemoveClient(sender); !removed) {
      reject(protocol::AsError(removed.error()));
      return out;
    }
    logger_.info("phone unpaired itself");
    if (phoneRemoved_) phoneRemoved_();
    response.ok = true;
    // A phone that unpairs with one of its keys goes with all of them.
    if (record) out.cutOff = record->Keys();
    return out;
  } else if (action == protocol::kActionAuthorizeKeys) {
    auto dropped = authorizeKeys(sender, command.publicKeys);
    if (!dropped) {
      reject(protocol::AsError(dropped.error()));
      return out;
    }
    logger_.info("phone keys authorized", {{"count", command.publicKeys.size()}});
    response.ok = true;
    out.cutOff = std::move(*dropped);
    return out;
  } else {
    reject(protocol::Error{std::string(protocol::kCodeUnsupportedAction), "unsupported action " + quote(action)});
    return out;
  }

  response.ok = true;
  logger_.info("command executed", {{"action", action}});
  return out;
}

Result<std::vector<std::string>> Server::authorizeKeys(const std::string& sender,
                                                       const std::vector<std::string>& keys) {
  auto refuse = [](std::string message) {
    return fail(protocol::makeError(protocol::kCodeInvalidRequest, std::move(message)));
  };
  // The checks and the change happen under the store's one lock: two phones offering the same
  // key at the same moment cannot both get it.
  std::vector<std::string> dropped;
  VELON_TRY(store_->UpdateIf([&](state::State& s) -> velon::Status {
    auto ownerOf = [&](std::string_view key) {
      return std::ranges::find_if(s.clients, [&](const state::Client& c) { return c.Owns(key); });
    };
    auto phone = ownerOf(sender);
    if (phone == s.clients.end() || phone->publicKey != sender) {
      return refuse("only the phone's main key can authorize keys");
    }
    if (keys.size() > kMaxExtraKeys) {
      return refuse("a phone can have at most " + std::to_string(kMaxExtraKeys) + " extra keys");
    }

    std::vector<std::string> extra;
    extra.reserve(keys.size());
    for (const auto& text : keys) {
      auto key = tunnelnet::parseNodePublicKey(text);
      if (!key) return refuse("invalid public key");
      // Admission compares the library's own text form, so that is the form kept: a key sent
      // in upper-case hex would otherwise be stored and never match.
      std::string canonical = key->text();
      auto owner = ownerOf(canonical);
      if (owner != s.clients.end() && owner->publicKey != sender) return refuse("public key is already in use");
      if (canonical == sender) return refuse("public key is already in use");
      extra.push_back(std::move(canonical));
    }

    for (const auto& former : phone->extraKeys) {
      if (std::ranges::find(extra, former) == extra.end()) dropped.push_back(former);
    }
    for (state::Client& c : s.clients) {
      if (c.publicKey == sender) c.extraKeys = extra;
    }
    return {};
  }));
  return dropped;
}

protocol::BridgeInfo Server::info() const {
  protocol::BridgeInfo bridge;
  bridge.name = store_->Snapshot().bridgeName;
  bridge.version = options_.Version;
  bridge.protocolVersion = protocol::kProtocolVersion;
  bridge.address = Address();
  return bridge;
}

}  // namespace velon::tunnel
