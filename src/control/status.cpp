#include "control/status.h"

#include "state/state_json.h"

namespace velon::control {

std::string regionText(const RelayStatus& relay) {
  if (relay.regionName.empty()) return relay.regionCode;
  if (relay.regionCode.empty()) return relay.regionName;
  return relay.regionName + " (" + relay.regionCode + ")";
}

std::string relayText(const RelayStatus& relay) {
  if (relay.connected) return "connected to " + regionText(relay);
  return "not connected: " + relay.reason;
}

Json statusToJson(const Status& status) {
  Json clients = Json::array();
  for (const state::Client& client : status.clients) clients.push_back(state::encodeClient(client));
  Json json = Json::object();
  json["name"] = status.name;
  json["address"] = status.address;
  json["clients"] = std::move(clients);
  // The settings file's own form, so that both read the same.
  json["settings"] = parseJson(state::encodeSettings(status.settings)).value_or(Json::object());
  if (status.relay) {
    const RelayStatus& r = *status.relay;
    Json relay = Json::object();
    relay["connected"] = r.connected;
    relay["regionCode"] = r.regionCode;
    relay["regionName"] = r.regionName;
    if (!isZero(r.since)) relay["since"] = formatRfc3339(r.since);
    relay["reason"] = r.reason;
    relay["lastFailure"] = r.lastFailure;
    if (!r.node.empty()) relay["node"] = r.node;
    json["relay"] = std::move(relay);
  }
  return json;
}

namespace {

Result<RelayStatus> relayFromJson(const Json& json) {
  VELON_TRY(expectObject(json, "relay"));
  RelayStatus relay;
  VELON_TRY(readMember(json, "connected", relay.connected));
  VELON_TRY(readMember(json, "regionCode", relay.regionCode));
  VELON_TRY(readMember(json, "regionName", relay.regionName));
  VELON_TRY(readMember(json, "since", relay.since));
  VELON_TRY(readMember(json, "reason", relay.reason));
  VELON_TRY(readMember(json, "lastFailure", relay.lastFailure));
  VELON_TRY(readMember(json, "node", relay.node));
  return relay;
}

}  // namespace

Result<Status> statusFromJson(const Json& json) {
  Status status;
  if (json.is_null()) return status;
  VELON_TRY(expectObject(json, "status"));
  VELON_TRY(readMember(json, "name", status.name));
  VELON_TRY(readMember(json, "address", status.address));
  if (const Json* clients = findMember(json, "clients")) {
    if (!clients->is_array()) return fail("cannot decode member \"clients\": want array");
    for (std::size_t i = 0; i < clients->size(); ++i) {
      status.clients.push_back(VELON_TRY(state::decodeClient((*clients)[i], i)));
    }
  }
  if (const Json* settings = findMember(json, "settings")) {
    status.settings = VELON_TRY_WRAP(state::decodeSettings(toWireJson(*settings)), "cannot decode member \"settings\"");
  }
  if (const Json* relay = findMember(json, "relay")) {
    status.relay = VELON_TRY_WRAP(relayFromJson(*relay), "cannot decode member \"relay\"");
  }
  return status;
}

}  // namespace velon::control
