#pragma once
// The tray's road to the bridge: the control API reached with the token from the system state
// directory. Views and the shell see it only through this interface, which tests replace.

#include <optional>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "companion_state.h"

namespace velon::tray {

struct PairingSession {
  std::string uri;
  Time expiresAt;
};

struct Fetched {
  CompanionState state = CompanionState::Checking;
  std::optional<BridgeStatus> status;
};

// Called from background tasks; implementations are safe to use from several at once.
class CompanionLink {
 public:
  virtual ~CompanionLink() = default;
  virtual Fetched fetchStatus() = 0;
  virtual Result<PairingSession> beginPairing() = 0;
  virtual Status unpair(const std::string& publicKey) = 0;
};

// The control token as the tray reads it: read afresh for every operation, never cached.
struct TokenRead {
  std::optional<std::string> token;
  CompanionState state = CompanionState::NotRunning;
};
// control-token in dir: absent gives NotInstalled, refused gives NoAccess, any other failure
// NotRunning; otherwise the trimmed token and Ready.
TokenRead readToken(const std::string& dir);

}  // namespace velon::tray
