/*
 * Turns the record of a paired bridge into JSON and back, and keeps it as one file in the phone's
 * folder. Saving creates the folder, then replaces the file; loading reads, parses and checks the
 * record before returning it. Both directions use the same member names, so a change to one needs
 * the same change in the other.
 */
#include "phone/bridge_file.h"

#include "base/file.h"
#include "tunnelnet/endpoint/address.h"

namespace velon::phone {

const Sentinel kNotPaired{"this phone is not paired; run velon-phone pair URI first"};

Json toJson(const PairedBridge& bridge) {
  Json json = Json::object();
  json["bridgeName"] = bridge.bridgeName;
  json["address"] = bridge.address;
  json["protocolVersion"] = bridge.protocolVersion;
  json["hosts"] = bridge.hosts;
  json["port"] = bridge.port;
  json["pairedVia"] = bridge.pairedVia;
  json["pairedAt"] = formatRfc3339(bridge.pairedAt);
  return json;
}

Result<PairedBridge> bridgeFromJson(const Json& json) {
  PairedBridge bridge;
  VELON_TRY(expectObject(json, "bridge record"));
  VELON_TRY(readMember(json, "bridgeName", bridge.bridgeName));
  VELON_TRY(readMember(json, "address", bridge.address));
  VELON_TRY(readMember(json, "protocolVersion", bridge.protocolVersion));
  VELON_TRY(readMember(json, "hosts", bridge.hosts));
  VELON_TRY(readMember(json, "port", bridge.port));
  VELON_TRY(readMember(json, "pairedVia", bridge.pairedVia));
  VELON_TRY(readMember(json, "pairedAt", bridge.pairedAt));
  // The parsed address is dropped: this only checks that the text is usable, and the record keeps
  // the text itself.
  VELON_TRY_WRAP(tunnelnet::parseAddress(bridge.address), "bridge address");
  return bridge;
}

Status saveBridge(const std::string& dir, const PairedBridge& bridge) {
  // The folder has to exist before the file can be written into it.
  VELON_TRY_WRAP(createDirectories(pathFromUtf8(dir), 0700), "create phone folder");
  return writeFileAtomic(pathFromUtf8(dir) / pathFromUtf8(kBridgeFileName), toFileJson(toJson(bridge)), 0600,
                         {.write = "write bridge record", .secure = "secure bridge record", .replace = "replace bridge record"});
}

Result<PairedBridge> loadBridge(const std::string& dir) {
  auto path = pathFromUtf8(dir) / pathFromUtf8(kBridgeFileName);
  auto text = readFile(path);
  if (!text) {
    // Only a missing file means "not paired"; a record that exists but cannot be read keeps its
    // own error.
    if (isNotExist(text.error())) return fail(kNotPaired);
    return wrap(text.error(), "read bridge record");
  }
  auto json = VELON_TRY_WRAP(parseJson(*text), "decode bridge record " + pathToUtf8(path));
  return VELON_TRY_WRAP(bridgeFromJson(json), "decode bridge record " + pathToUtf8(path));
}

}  // namespace velon::phone
