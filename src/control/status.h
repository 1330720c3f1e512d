#pragma once
// The bridge's state as the control API reports it on "GET /status".

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "state/records.h"
#include "state/settings.h"

namespace velon::control {

struct Status {
  std::string name;
  std::string address;  // the tunnel address; empty while the tunnel is down
  std::vector<state::Client> clients;
  state::Settings settings;
  bool operator==(const Status&) const = default;
};

// Members in the order name, address, clients (an empty array, never null), settings.
Json statusToJson(const Status& status);
Result<Status> statusFromJson(const Json& json);

}  // namespace velon::control
