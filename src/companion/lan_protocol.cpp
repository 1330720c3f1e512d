/*
 * Translates between the protocol's JSON and its structs without touching a socket. Both decoders
 * parse, require an object and then read members, adding the message kind to an error at each
 * step; JSON null is accepted and yields the default values.
 */
#include "companion/lan_protocol.h"

#include "base/json.h"

namespace velon::companion {

Result<std::int64_t> decodeScanRequest(std::string_view bytes) {
  Json json = VELON_TRY_WRAP(parseJson(bytes), "decode scan request");
  std::int64_t request = 0;
  if (json.is_null()) return request;
  VELON_TRY_WRAP(expectObject(json, "scan request"), "decode scan request");
  VELON_TRY_WRAP(readMember(json, "Request", request), "decode scan request");
  return request;
}

std::string encodeAdapter(const Adapter& adapter) {
  Json json = Json::object();
  json["DeviceName"] = adapter.DeviceName;
  json["MacAddress"] = adapter.MacAddress;
  json["IpAddress"] = adapter.IpAddress;
  json["SubnetMask"] = adapter.SubnetMask;
  return toWireJson(json) + "\n";
}

Result<PowerCommand> decodePowerCommand(std::string_view bytes) {
  Json json = VELON_TRY_WRAP(parseJson(bytes), "decode power command");
  PowerCommand out;
  // The empty macAddress left here matches no computer in isThisComputer.
  if (json.is_null()) return out;
  VELON_TRY_WRAP(expectObject(json, "power command"), "decode power command");
  VELON_TRY_WRAP(readMember(json, "MacAddress", out.macAddress), "decode power command");
  std::int64_t code = 0;
  VELON_TRY_WRAP(readMember(json, "Command", code), "decode power command");
  out.command = static_cast<Command>(code);
  return out;
}

std::string encodePowerCommand(const PowerCommand& command) {
  Json json = Json::object();
  json["MacAddress"] = command.macAddress;
  json["Command"] = static_cast<std::int64_t>(command.command);
  return toWireJson(json);
}

// Compared addresses must both pass through here: aa-bb-cc-00-11-22 becomes AA:BB:CC:00:11:22.
// Nothing is validated, and an address without separators gets none.
std::string normalizeMAC(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '-') c = ':';
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace velon::companion
