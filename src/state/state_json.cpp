#include "state/state_json.h"

#include "base/json.h"
#include "state/json_text.h"

namespace velon::state {

namespace {

// Far deeper than any record of this file; bounds the writer's recursion when it re-embeds a
// region read from the file.
constexpr std::size_t kMaxNesting = 64;

Status checkNesting(std::string_view text) {
  if (nestingDepth(text) > kMaxNesting) {
    return fail("nesting deeper than " + std::to_string(kMaxNesting) + " levels");
  }
  return {};
}

}  // namespace

Json encodeClient(const Client& client) {
  Json json = Json::object();
  json["publicKey"] = client.publicKey;
  if (!client.extraKeys.empty()) json["extraKeys"] = client.extraKeys;
  json["name"] = client.name;
  json["pairedAt"] = formatRfc3339(client.pairedAt);
  if (!isZero(client.lastSeen)) json["lastSeen"] = formatRfc3339(client.lastSeen);
  return json;
}

Result<Client> decodeClient(const Json& json, std::size_t index) {
  Client client;
  if (json.is_null()) return client;
  VELON_TRY(expectObject(json, "clients[" + std::to_string(index) + "]"));
  VELON_TRY(readMember(json, "publicKey", client.publicKey));
  VELON_TRY(readMember(json, "extraKeys", client.extraKeys));
  VELON_TRY(readMember(json, "name", client.name));
  VELON_TRY(readMember(json, "pairedAt", client.pairedAt));
  VELON_TRY(readMember(json, "lastSeen", client.lastSeen));
  return client;
}

Result<std::string> encodeState(const State& state) {
  Json json = Json::object();
  json["version"] = state.version;
  json["bridgeName"] = state.bridgeName;
  json["nodeKey"] = state.nodeKey;
  json["presharedKey"] = state.presharedKey;
  if (!state.region.empty()) {
    VELON_TRY_WRAP(checkNesting(state.region), "region");
    // Parsed only to check it: a reprinted value would change number forms, escapes and
    // repeated names. The stored text goes in below, in place of this null.
    if (auto region = parseJson(state.region); !region) return wrap(region.error(), "region");
    json["region"] = nullptr;
  }
  json["controlToken"] = state.controlToken;
  if (state.clients.empty() && state.clientsNull) {
    json["clients"] = nullptr;
  } else {
    Json clients = Json::array();
    for (const Client& client : state.clients) clients.push_back(encodeClient(client));
    json["clients"] = std::move(clients);
  }
  std::string text = toFileJson(json);
  if (!state.region.empty()) {
    // The only line at this indentation with this name: member names are fixed, and text
    // values cannot hold a raw line feed.
    constexpr std::string_view kSlot = "\n  \"region\": null,\n";
    std::size_t at = text.find(kSlot);
    if (at == std::string::npos) return fail("region: no place for the value in the document");
    at += kSlot.size() - std::string_view("null,\n").size();
    text.replace(at, 4, indentValueText(state.region, 1));
  }
  return text;
}

Result<State> decodeState(std::string_view text) {
  VELON_TRY(checkNesting(text));
  Json json = VELON_TRY(parseJson(text));
  State state;
  // Read leniently, a null document is an empty record, as a missing file is.
  if (json.is_null()) return state;
  VELON_TRY(expectObject(json, "state"));
  VELON_TRY(readMember(json, "version", state.version));
  VELON_TRY(readMember(json, "bridgeName", state.bridgeName));
  VELON_TRY(readMember(json, "nodeKey", state.nodeKey));
  VELON_TRY(readMember(json, "presharedKey", state.presharedKey));
  if (findMember(json, "region") != nullptr) {
    // The parse above succeeded, so the member's source text is there to be found.
    auto region = topLevelMemberText(text, "region");
    state.region = region ? std::string(*region) : toWireJson(*findMember(json, "region"));
  }
  VELON_TRY(readMember(json, "controlToken", state.controlToken));
  if (const Json* clients = findMember(json, "clients")) {
    if (!clients->is_array()) return fail("clients: expected an array");
    state.clientsNull = false;
    for (std::size_t i = 0; i < clients->size(); ++i) {
      state.clients.push_back(VELON_TRY(decodeClient((*clients)[i], i)));
    }
  }
  return state;
}

}  // namespace velon::state
