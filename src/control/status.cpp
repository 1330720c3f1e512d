/*
 * Converts the bridge's state to and from the JSON of the status route. Clients and settings go
 * through the state module's own encoders and decoders, so a change to those formats changes this
 * answer too.
 */
#include "control/status.h"

#include "state/state_json.h"

namespace velon::control {

Json statusToJson(const Status& status) {
  Json clients = Json::array();
  for (const state::Client& client : status.clients) clients.push_back(state::encodeClient(client));
  Json json = Json::object();
  json["name"] = status.name;
  json["address"] = status.address;
  json["clients"] = std::move(clients);
  // The settings file's own form, so that both read the same.
  json["settings"] = parseJson(state::encodeSettings(status.settings)).value_or(Json::object());
  return json;
}

Result<Status> statusFromJson(const Json& json) {
  Status status;
  // null reads as a default status, and missing clients or settings keep their defaults.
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
  return status;
}

}  // namespace velon::control
