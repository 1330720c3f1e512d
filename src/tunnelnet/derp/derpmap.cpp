/*
 * Converts relay lists, regions and nodes to and from JSON, and works out which host, port and TLS
 * name to use for a node. Writing and reading both nest from list to region to node, and an error
 * inside a nested record fails the whole parse. Members left out in writing are the ones that hold
 * their default, so reading into a fresh record restores them. Parsing keeps InsecureForTests as
 * the text has it; clearing it is a separate step for the caller.
 */
#include "tunnelnet/derp/derpmap.h"

#include <charconv>

namespace velon::tunnelnet::derp {

namespace {

// This and the next three helpers leave out a member that equals its default. An STUNPort of 0
// therefore disappears from the text and reads back as 0.
void putText(Json& out, const char* name, const std::string& value) {
  if (!value.empty()) out[name] = value;
}
void putInt(Json& out, const char* name, int value) {
  if (value != 0) out[name] = value;
}
void putBool(Json& out, const char* name, bool value) {
  if (value) out[name] = true;
}
void putNumber(Json& out, const char* name, double value) {
  if (value != 0) out[name] = value;
}

// An absent member leaves out untouched, which is 0 in a fresh Region. A value of another type,
// such as the text "52.5", fails with the member's name.
Status readNumber(const Json& object, std::string_view name, double& out) {
  const Json* member = findMember(object, name);
  if (member == nullptr) return {};
  if (!member->is_number()) return fail("member " + std::string(name) + ": want a number");
  out = member->get<double>();
  return {};
}

}  // namespace

Json toJson(const Node& node) {
  Json out = Json::object();
  // These three are written even when empty or 0, unlike the optional members after them.
  out["Name"] = node.Name;
  out["RegionID"] = node.RegionID;
  out["HostName"] = node.HostName;
  putText(out, "CertName", node.CertName);
  putText(out, "IPv4", node.IPv4);
  putText(out, "IPv6", node.IPv6);
  putInt(out, "STUNPort", node.STUNPort);
  putBool(out, "STUNOnly", node.STUNOnly);
  putInt(out, "DERPPort", node.DERPPort);
  putBool(out, "InsecureForTests", node.InsecureForTests);
  putText(out, "STUNTestIP", node.STUNTestIP);
  putBool(out, "CanPort80", node.CanPort80);
  return out;
}

Json toJson(const Region& region) {
  Json out = Json::object();
  out["RegionID"] = region.RegionID;
  out["RegionCode"] = region.RegionCode;
  out["RegionName"] = region.RegionName;
  putNumber(out, "Latitude", region.Latitude);
  putNumber(out, "Longitude", region.Longitude);
  putBool(out, "Avoid", region.Avoid);
  putBool(out, "NoMeasureNoHome", region.NoMeasureNoHome);
  if (region.Nodes.empty()) {
    out["Nodes"] = nullptr;
  } else {
    Json nodes = Json::array();
    for (const Node& node : region.Nodes) nodes.push_back(toJson(node));
    out["Nodes"] = std::move(nodes);
  }
  return out;
}

Json toJson(const RelayList& list) {
  Json regions = Json::object();
  // The object key comes from the map key, not from region.RegionID, so map key 12 is written as
  // "12" whatever the record itself says.
  for (const auto& [id, region] : list.Regions) regions[std::to_string(id)] = toJson(region);
  Json out = Json::object();
  out["Regions"] = std::move(regions);
  return out;
}

// The velon:: prefix selects the function that takes a Json value instead of the overloads
// declared in this namespace.
std::string toWireJson(const Region& region) { return velon::toWireJson(toJson(region)); }
std::string toWireJson(const RelayList& list) { return velon::toWireJson(toJson(list)); }

Result<Node> nodeFromJson(const Json& value) {
  VELON_TRY(expectObject(value, "node"));
  Node node;
  VELON_TRY(readMember(value, "Name", node.Name));
  VELON_TRY(readMember(value, "RegionID", node.RegionID));
  VELON_TRY(readMember(value, "HostName", node.HostName));
  VELON_TRY(readMember(value, "CertName", node.CertName));
  VELON_TRY(readMember(value, "IPv4", node.IPv4));
  VELON_TRY(readMember(value, "IPv6", node.IPv6));
  VELON_TRY(readMember(value, "STUNPort", node.STUNPort));
  VELON_TRY(readMember(value, "STUNOnly", node.STUNOnly));
  VELON_TRY(readMember(value, "DERPPort", node.DERPPort));
  VELON_TRY(readMember(value, "InsecureForTests", node.InsecureForTests));
  VELON_TRY(readMember(value, "STUNTestIP", node.STUNTestIP));
  VELON_TRY(readMember(value, "CanPort80", node.CanPort80));
  return node;
}

Result<Region> regionFromJson(const Json& value) {
  VELON_TRY(expectObject(value, "region"));
  Region region;
  VELON_TRY(readMember(value, "RegionID", region.RegionID));
  VELON_TRY(readMember(value, "RegionCode", region.RegionCode));
  VELON_TRY(readMember(value, "RegionName", region.RegionName));
  VELON_TRY(readNumber(value, "Latitude", region.Latitude));
  VELON_TRY(readNumber(value, "Longitude", region.Longitude));
  VELON_TRY(readMember(value, "Avoid", region.Avoid));
  VELON_TRY(readMember(value, "NoMeasureNoHome", region.NoMeasureNoHome));
  if (const Json* nodes = findMember(value, "Nodes")) {
    if (!nodes->is_array()) return fail("member Nodes: want an array");
    for (const Json& item : *nodes) {
      // Null entries are dropped, so Nodes can be shorter than the array it was read from.
      if (item.is_null()) continue;
      region.Nodes.push_back(VELON_TRY_WRAP(nodeFromJson(item), "member Nodes"));
    }
  }
  return region;
}

Result<Region> parseRegion(std::string_view text) {
  Json value = VELON_TRY(parseJson(text));
  return regionFromJson(value);
}

Result<RelayList> parseRelayList(std::string_view text) {
  Json value = VELON_TRY(parseJson(text));
  VELON_TRY(expectObject(value, "relay list"));
  RelayList list;
  const Json* regions = findMember(value, "Regions");
  // A document without Regions gives an empty list, not an error, so callers must be ready for a
  // list with nothing in it.
  if (regions == nullptr) return list;
  if (!regions->is_object()) return fail("member Regions: want an object");
  for (const auto& [key, item] : regions->items()) {
    int id = 0;
    auto [ptr, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
    // The whole key has to be used up by the number. "12" gives 12, "12a" stops before the a, and
    // a value too big for int sets ec; the last two fail. This runs before the null test, so a bad
    // key fails even when its entry is null.
    if (key.empty() || ec != std::errc() || ptr != key.data() + key.size()) {
      return fail("member Regions: region ID " + key + " is not a decimal number");
    }
    if (item.is_null()) continue;
    // "7" and "07" both parse to 7, and the entry visited later then replaces the earlier one.
    list.Regions[id] = VELON_TRY_WRAP(regionFromJson(item), "region " + key);
  }
  return list;
}

// Works in place on a parsed record, so it has to run before the record is used to connect.
void keepCertificateChecks(Region& region) {
  for (Node& node : region.Nodes) node.InsecureForTests = false;
}

void keepCertificateChecks(RelayList& list) {
  for (auto& [id, region] : list.Regions) keepCertificateChecks(region);
}

// IPv6 is not consulted here, and a node with neither IPv4 nor HostName gives an empty text.
std::string dialHost(const Node& node) { return node.IPv4.empty() ? node.HostName : node.IPv4; }

int dialPort(const Node& node) { return node.DERPPort != 0 ? node.DERPPort : 443; }

// Chosen independently of dialHost(): a node reached through its IPv4 address still presents a
// name here, not that address.
std::string tlsServerName(const Node& node) { return node.CertName.empty() ? node.HostName : node.CertName; }

std::string nodeHostText(const Node& node) {
  std::string host = node.HostName.empty() ? dialHost(node) : node.HostName;
  // A colon marks an IPv6 literal, which needs brackets to keep its own colons apart from the
  // port's. Host "a:b" with DERPPort 0 becomes "[a:b]:443".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(dialPort(node));
}

}  // namespace velon::tunnelnet::derp
