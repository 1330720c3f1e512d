#pragma once
// The bridge's state as the control API reports it on "GET /status".

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "state/records.h"
#include "state/settings.h"

namespace velon::control {

// The home relay connection, so that a user sees when phones cannot reach the bridge although
// it runs.
struct RelayStatus {
  bool connected = false;
  std::string regionCode;
  std::string regionName;
  Time since = kZeroTime;   // since when it is (not) connected; written only when known
  std::string reason;       // why it is not connected; empty while it is
  std::string lastFailure;  // the last failure's text since the last login; empty when none
  std::string node;         // the region's node in use (host:port) while connected; else empty
  bool operator==(const RelayStatus&) const = default;
};

struct Status {
  std::string name;
  std::string address;  // the tunnel address; empty while the tunnel is down
  std::vector<state::Client> clients;
  state::Settings settings;
  // Only while Remote Bridge is on. Readers that do not know the member ignore it.
  std::optional<RelayStatus> relay;
  bool operator==(const Status&) const = default;
};

// The relay's region as messages name it: "Frankfurt (fra)", or whichever of the two is known.
std::string regionText(const RelayStatus& relay);
// "connected to REGION", or "not connected: REASON".
std::string relayText(const RelayStatus& relay);

// Members in the order name, address, clients (an empty array, never null), settings, relay
// (only when there is one: connected, regionCode, regionName, since, reason, lastFailure, and
// node while it is known).
Json statusToJson(const Status& status);
Result<Status> statusFromJson(const Json& json);

}  // namespace velon::control
