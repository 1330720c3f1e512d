#pragma once
// Relay regions and nodes as the relay list, the region file and the saved pin write them.
// Members keep their wire names; they are written in this order, and the optional ones are left
// out when zero, false or empty. Reading is lenient (letter case ignored, unknown members
// ignored, null leaves a member empty).

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace velon::tunnelnet::derp {

struct Node {
  std::string Name;
  int RegionID = 0;
  std::string HostName;
  std::string CertName;    // optional
  std::string IPv4;        // optional
  std::string IPv6;        // optional
  int STUNPort = 0;        // optional
  bool STUNOnly = false;   // optional
  int DERPPort = 0;        // optional
  bool InsecureForTests = false;  // optional
  std::string STUNTestIP;  // optional
  bool CanPort80 = false;  // optional

  bool operator==(const Node&) const = default;
};

struct Region {
  int RegionID = 0;
  std::string RegionCode;
  std::string RegionName;
  double Latitude = 0;            // optional
  double Longitude = 0;           // optional
  bool Avoid = false;             // optional
  bool NoMeasureNoHome = false;   // optional
  std::vector<Node> Nodes;        // written as null when empty

  bool operator==(const Region&) const = default;
};

// The relay list: region records by region ID. Other members of the document are ignored.
struct RelayList {
  std::map<int, Region> Regions;
};

Json toJson(const Node& node);
Json toJson(const Region& region);
Json toJson(const RelayList& list);

// Compact, HTML-safe JSON (the form saved and embedded in address texts).
std::string toWireJson(const Region& region);
std::string toWireJson(const RelayList& list);

Result<Node> nodeFromJson(const Json& value);
Result<Region> regionFromJson(const Json& value);
Result<Region> parseRegion(std::string_view text);
// Region IDs must be decimal texts; null entries are skipped.
Result<RelayList> parseRelayList(std::string_view text);

// Clears InsecureForTests on every node. Region records from anywhere but a region file that
// the administrator gave (a relay list read from a server, a saved pin) must not switch the
// relay's certificate check off.
void keepCertificateChecks(Region& region);
void keepCertificateChecks(RelayList& list);

// The node's address to connect to: IPv4 when set, else HostName.
std::string dialHost(const Node& node);
// DERPPort when set, else 443.
int dialPort(const Node& node);
// The TLS server name: CertName when set, else HostName.
std::string tlsServerName(const Node& node);
// The node as logs name it: its host name (its address when it has none) and port.
std::string nodeHostText(const Node& node);

}  // namespace velon::tunnelnet::derp
