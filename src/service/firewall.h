#pragma once
// The Windows Firewall rules that let phones on the local network reach the bridge: which rules
// an installation wants, how they are brought in line with what the firewall holds, and the
// check of them. The firewall itself sits behind Firewall (INetFwPolicy2 on Windows; tests give
// their own, since Wine's firewall accepts rules and reads none back).

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velon::service {

// The firewall's protocol numbers.
inline constexpr int kProtocolTcp = 6;
inline constexpr int kProtocolUdp = 17;
// Domain, private and public: every profile there is and any added later. Windows puts a new
// home network in the public one.
inline constexpr long kAllProfiles = 0x7FFFFFFF;
inline constexpr long kEveryKnownProfile = 0x7;
// The firewall's keyword for the addresses of the networks this computer is on.
inline constexpr std::string_view kLocalSubnet = "LocalSubnet";
// The group every rule of the bridge carries, so that they are found and removed together.
inline constexpr std::string_view kFirewallGroup = "Velon Companion";

struct FirewallRule {
  std::string name;
  std::string description;
  std::string grouping;
  std::string program;  // the application the rule allows, by full path
  int protocol = kProtocolTcp;
  std::string localPorts;
  std::string remoteAddresses;
  long profiles = kAllProfiles;
  bool inbound = true;
  bool allow = true;
  bool enabled = true;
  // What the rule is for, as the install's output names it ("TCP 20388 (network scans)").
  std::string purpose;

  bool operator==(const FirewallRule&) const = default;
};

// The rules the bridge needs for the program at that path: the phone's scans (TCP 20388), its
// power commands (UDP 20388) and pairing (TCP 20389), inbound, allowed from the local subnet
// only, on every profile.
std::vector<FirewallRule> bridgeFirewallRules(const std::string& program);

// Whether a rule the firewall holds lets in what wanted lets in, no more widely and not
// disabled: the same program (letter case aside), protocol, ports, direction, action and
// remote addresses, and every profile.
bool ruleServes(const FirewallRule& held, const FirewallRule& wanted);

class Firewall {
 public:
  virtual ~Firewall() = default;
  // Every rule of the group.
  virtual Result<std::vector<FirewallRule>> rulesOfGroup(std::string_view grouping) = 0;
  virtual Status add(const FirewallRule& rule) = 0;
  // Removes one rule of that name.
  virtual Status remove(const std::string& name) = 0;
};

#ifdef _WIN32
// The system's firewall, through the Windows Firewall API (INetFwPolicy2).
Firewall& systemFirewall();
#endif

// Brings the firewall in line with the wanted rules: a rule already there as wanted stays;
// one that differs (or is there twice) is replaced; a rule of the group no longer wanted goes.
// Returns the rules it added.
Result<std::vector<FirewallRule>> applyFirewallRules(Firewall& firewall, const std::vector<FirewallRule>& wanted);

// Removes every rule of the group; how many went. A firewall that lists no rules (Wine's, say)
// is asked to remove the known ones by name instead, and 0 is returned: how many were there is
// not known.
Result<int> removeFirewallRules(Firewall& firewall, const std::vector<FirewallRule>& known);

// The check of diagnostics: fails naming the rules that are missing or disabled.
Status checkFirewallRules(Firewall& firewall, const std::vector<FirewallRule>& wanted);

// The install's and the uninstall's lines about the rules, whole sentences for the user.
void reportAddedRules(std::ostream& out, const std::vector<FirewallRule>& added);
void reportRulesNotAdded(std::ostream& out, const Error& error, const std::vector<FirewallRule>& wanted);

}  // namespace velon::service
