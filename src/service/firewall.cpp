#include "service/firewall.h"

#include <algorithm>
#include <ostream>

namespace velon::service {

namespace {

// The companion listener's port (scans over TCP, power commands over UDP) and the pairing
// server's, as the phones know them.
constexpr std::uint16_t kCompanionPort = 20388;
constexpr std::uint16_t kPairingPort = 20389;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

FirewallRule rule(const std::string& program, int protocol, std::uint16_t port, std::string purpose) {
  std::string proto = protocol == kProtocolTcp ? "TCP" : "UDP";
  std::string ports = std::to_string(port);
  FirewallRule r;
  r.name = "Velon Companion (" + proto + " " + ports + ")";
  r.description = "Lets phones on the local network reach Velon Companion: " + purpose + ".";
  r.grouping = std::string(kFirewallGroup);
  r.program = program;
  r.protocol = protocol;
  r.localPorts = ports;
  r.remoteAddresses = std::string(kLocalSubnet);
  r.purpose = proto + " " + ports + " (" + purpose + ")";
  return r;
}

// Everything but whether the rule is on.
bool sameAccess(const FirewallRule& held, const FirewallRule& wanted) {
  return held.name == wanted.name && equalIgnoringCase(held.program, wanted.program) &&
         held.protocol == wanted.protocol && held.localPorts == wanted.localPorts &&
         equalIgnoringCase(held.remoteAddresses, wanted.remoteAddresses) && held.inbound == wanted.inbound &&
         held.allow == wanted.allow && (held.profiles & kEveryKnownProfile) == kEveryKnownProfile;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += i + 1 == parts.size() ? " and " : ", ";
    text += parts[i];
  }
  return text;
}

std::string purposes(const std::vector<FirewallRule>& rules) {
  std::vector<std::string> parts;
  for (const FirewallRule& r : rules) parts.push_back(r.purpose);
  return joined(parts);
}

}  // namespace

std::vector<FirewallRule> bridgeFirewallRules(const std::string& program) {
  return {rule(program, kProtocolTcp, kCompanionPort, "network scans"),
          rule(program, kProtocolUdp, kCompanionPort, "power commands"),
          rule(program, kProtocolTcp, kPairingPort, "pairing")};
}

bool ruleServes(const FirewallRule& held, const FirewallRule& wanted) {
  return held.enabled && sameAccess(held, wanted);
}

Result<std::vector<FirewallRule>> applyFirewallRules(Firewall& firewall, const std::vector<FirewallRule>& wanted) {
  std::vector<FirewallRule> held = VELON_TRY_WRAP(firewall.rulesOfGroup(kFirewallGroup), "read Windows Firewall rules");
  std::vector<FirewallRule> added;
  auto removeAll = [&](const std::string& name) -> Status {
    for (const FirewallRule& h : held) {
      if (h.name == name) VELON_TRY_WRAP(firewall.remove(name), "remove Windows Firewall rule " + name);
    }
    return {};
  };
  for (const FirewallRule& w : wanted) {
    auto count = std::count_if(held.begin(), held.end(), [&](const FirewallRule& h) { return h.name == w.name; });
    auto same = std::find_if(held.begin(), held.end(), [&](const FirewallRule& h) { return h.name == w.name; });
    if (count == 1 && ruleServes(*same, w)) continue;
    VELON_TRY(removeAll(w.name));
    VELON_TRY_WRAP(firewall.add(w), "add Windows Firewall rule " + w.name);
    added.push_back(w);
  }
  // Rules of the group that no longer belong to it (an earlier version's) let in what nothing
  // serves any more.
  for (const FirewallRule& h : held) {
    bool wantedName = std::any_of(wanted.begin(), wanted.end(), [&](const FirewallRule& w) { return w.name == h.name; });
    if (!wantedName) VELON_TRY_WRAP(firewall.remove(h.name), "remove Windows Firewall rule " + h.name);
  }
  return added;
}

Result<int> removeFirewallRules(Firewall& firewall, const std::vector<FirewallRule>& known) {
  auto listed = firewall.rulesOfGroup(kFirewallGroup);
  if (!listed) {
    for (const FirewallRule& k : known) VELON_TRY_WRAP(firewall.remove(k.name), "remove Windows Firewall rule " + k.name);
    return 0;
  }
  std::vector<FirewallRule> held = std::move(*listed);
  for (const FirewallRule& h : held) VELON_TRY_WRAP(firewall.remove(h.name), "remove Windows Firewall rule " + h.name);
  return static_cast<int>(held.size());
}

Status checkFirewallRules(Firewall& firewall, const std::vector<FirewallRule>& wanted) {
  std::vector<FirewallRule> held = VELON_TRY_WRAP(firewall.rulesOfGroup(kFirewallGroup), "read Windows Firewall rules");
  std::vector<std::string> missing, disabled;
  for (const FirewallRule& w : wanted) {
    bool serves = std::any_of(held.begin(), held.end(), [&](const FirewallRule& h) { return ruleServes(h, w); });
    if (serves) continue;
    bool off = std::any_of(held.begin(), held.end(), [&](const FirewallRule& h) { return sameAccess(h, w); });
    (off ? disabled : missing).push_back(w.purpose);
  }
  if (missing.empty() && disabled.empty()) return {};
  std::string text;
  if (!missing.empty()) text = "missing for " + joined(missing);
  if (!disabled.empty()) text += (text.empty() ? "" : ", ") + std::string("turned off for ") + joined(disabled);
  return fail(text + "; run velon-companion service install as administrator to add them again");
}

void reportAddedRules(std::ostream& out, const std::vector<FirewallRule>& added) {
  if (added.empty()) return;
  out << "Windows Firewall now lets in from the local network: " << purposes(added) << ".\n";
}

void reportRulesNotAdded(std::ostream& out, const Error& error, const std::vector<FirewallRule>& wanted) {
  out << "Couldn't set up Windows Firewall for Velon Companion (" << error.text()
      << "). If a firewall is on, allow " << purposes(wanted) << " from the local network to "
      << (wanted.empty() ? std::string("the program") : wanted.front().program) << ".\n";
}

}  // namespace velon::service
