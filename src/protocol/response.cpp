/*
 * Translates responses between the Response record and its JSON text. Both directions keep an
 * unset optional distinct from one holding false or 0: the writer tests whether a value is there,
 * and the reader sets the optional only when the member is found. Decoding stops at the first
 * member of the wrong shape and returns no partial response.
 */
#include "protocol/response.h"

#include "base/json.h"

namespace velon::protocol {

std::string encodeResponse(const Response& response) {
  Json json = Json::object();
  json["version"] = response.version;
  json["id"] = response.id;
  json["ok"] = response.ok;
  // For these strings empty counts as unset, so a success carries neither member.
  if (!response.code.empty()) json["code"] = response.code;
  if (!response.error.empty()) json["error"] = response.error;
  // Tests presence, not the value: a device found asleep still yields "awake":false, and a time of
  // 0 ms is written too.
  if (response.awake) json["awake"] = *response.awake;
  if (response.responseTimeMs) json["responseTimeMs"] = *response.responseTimeMs;
  if (response.bridge) {
    const BridgeInfo& b = *response.bridge;
    Json bridge = Json::object();
    bridge["name"] = b.name;
    bridge["version"] = b.version;
    bridge["protocolVersion"] = b.protocolVersion;
    if (!b.address.empty()) bridge["address"] = b.address;
    json["bridge"] = std::move(bridge);
  }
  return toWireJson(json);
}

namespace {

Status readResponse(const Json& json, Response& r) {
  VELON_TRY(expectObject(json, "response"));
  VELON_TRY(readMember(json, "version", r.version));
  VELON_TRY(readMember(json, "id", r.id));
  VELON_TRY(readMember(json, "ok", r.ok));
  VELON_TRY(readMember(json, "code", r.code));
  VELON_TRY(readMember(json, "error", r.error));
  // readMember fills a plain variable, so the lookup comes first; without it a missing member
  // would turn into a definite false.
  if (findMember(json, "awake") != nullptr) {
    bool awake = false;
    VELON_TRY(readMember(json, "awake", awake));
    r.awake = awake;
  }
  if (findMember(json, "responseTimeMs") != nullptr) {
    std::int64_t ms = 0;
    VELON_TRY(readMember(json, "responseTimeMs", ms));
    r.responseTimeMs = ms;
  }
  if (const Json* bridge = findMember(json, "bridge")) {
    VELON_TRY(expectObject(*bridge, "bridge"));
    // Filled aside and moved in last, so r.bridge is set only once all its members have been read.
    BridgeInfo b;
    VELON_TRY(readMember(*bridge, "name", b.name));
    VELON_TRY(readMember(*bridge, "version", b.version));
    VELON_TRY(readMember(*bridge, "protocolVersion", b.protocolVersion));
    VELON_TRY(readMember(*bridge, "address", b.address));
    r.bridge = std::move(b);
  }
  return {};
}

}  // namespace

Result<Response> decodeResponse(std::string_view text) {
  Json json = VELON_TRY_WRAP(parseJson(text), "decode response");
  Response r;
  VELON_TRY_WRAP(readResponse(json, r), "decode response");
  return r;
}

}  // namespace velon::protocol
