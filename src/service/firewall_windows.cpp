#include <windows.h>

#include <netfw.h>
#include <oleauto.h>

#include "service/com_windows.h"
#include "service/firewall.h"

namespace velon::service {

namespace {

Result<ComPtr<INetFwPolicy2>> openPolicy() {
  ComPtr<INetFwPolicy2> policy;
  HRESULT hr = CoCreateInstance(__uuidof(NetFwPolicy2), nullptr, CLSCTX_INPROC_SERVER, __uuidof(INetFwPolicy2),
                                reinterpret_cast<void**>(policy.out()));
  if (FAILED(hr)) return fail(comError(hr, "open the Windows Firewall policy"));
  return policy;
}

Result<ComPtr<INetFwRules>> openRules() {
  ComPtr<INetFwPolicy2> policy = VELON_TRY(openPolicy());
  ComPtr<INetFwRules> rules;
  HRESULT hr = policy->get_Rules(rules.out());
  if (FAILED(hr)) return fail(comError(hr, "list the Windows Firewall rules"));
  return rules;
}

std::string text(HRESULT hr, const Bstr& value) { return SUCCEEDED(hr) ? value.text() : std::string(); }

// The rule's fields, read one by one: a field that does not read stays empty and so never
// matches a wanted rule.
FirewallRule readRule(INetFwRule* r) {
  FirewallRule rule;
  Bstr name, description, grouping, program, ports, remote;
  rule.name = text(r->get_Name(name.out()), name);
  rule.description = text(r->get_Description(description.out()), description);
  rule.grouping = text(r->get_Grouping(grouping.out()), grouping);
  rule.program = text(r->get_ApplicationName(program.out()), program);
  rule.localPorts = text(r->get_LocalPorts(ports.out()), ports);
  rule.remoteAddresses = text(r->get_RemoteAddresses(remote.out()), remote);
  LONG protocol = 0, profiles = 0;
  rule.protocol = SUCCEEDED(r->get_Protocol(&protocol)) ? protocol : 0;
  rule.profiles = SUCCEEDED(r->get_Profiles(&profiles)) ? profiles : 0;
  NET_FW_RULE_DIRECTION direction{};
  rule.inbound = SUCCEEDED(r->get_Direction(&direction)) && direction == NET_FW_RULE_DIR_IN;
  NET_FW_ACTION action{};
  rule.allow = SUCCEEDED(r->get_Action(&action)) && action == NET_FW_ACTION_ALLOW;
  VARIANT_BOOL enabled = VARIANT_FALSE;
  rule.enabled = SUCCEEDED(r->get_Enabled(&enabled)) && enabled != VARIANT_FALSE;
  return rule;
}

class SystemFirewall final : public Firewall {
 public:
  Result<std::vector<FirewallRule>> rulesOfGroup(std::string_view grouping) override {
    ComApartment com;
    if (!com.usable()) return fail(comError(com.result(), "start COM"));
    ComPtr<INetFwRules> rules = VELON_TRY(openRules());
    ComPtr<IUnknown> unknown;
    HRESULT hr = rules->get__NewEnum(unknown.out());
    if (FAILED(hr)) return fail(comError(hr, "list the Windows Firewall rules"));
    ComPtr<IEnumVARIANT> items;
    hr = unknown->QueryInterface(__uuidof(IEnumVARIANT), reinterpret_cast<void**>(items.out()));
    if (FAILED(hr)) return fail(comError(hr, "list the Windows Firewall rules"));

    std::vector<FirewallRule> found;
    while (true) {
      VARIANT item;
      VariantInit(&item);
      ULONG fetched = 0;
      hr = items->Next(1, &item, &fetched);
      if (FAILED(hr)) return fail(comError(hr, "list the Windows Firewall rules"));
      if (hr != S_OK || fetched == 0) break;
      ComPtr<INetFwRule> rule;
      if (item.vt == VT_DISPATCH && item.pdispVal != nullptr) {
        item.pdispVal->QueryInterface(__uuidof(INetFwRule), reinterpret_cast<void**>(rule.out()));
      }
      VariantClear(&item);
      if (!rule) continue;
      Bstr group;
      if (FAILED(rule->get_Grouping(group.out())) || group.text() != grouping) continue;
      found.push_back(readRule(rule.get()));
    }
    return found;
  }

  Status add(const FirewallRule& wanted) override {
    ComApartment com;
    if (!com.usable()) return fail(comError(com.result(), "start COM"));
    ComPtr<INetFwRules> rules = VELON_TRY(openRules());
    ComPtr<INetFwRule> rule;
    HRESULT hr = CoCreateInstance(__uuidof(NetFwRule), nullptr, CLSCTX_INPROC_SERVER, __uuidof(INetFwRule),
                                  reinterpret_cast<void**>(rule.out()));
    if (FAILED(hr)) return fail(comError(hr, "make a Windows Firewall rule"));
    Bstr name(wanted.name), description(wanted.description), grouping(wanted.grouping), program(wanted.program),
        ports(wanted.localPorts), remote(wanted.remoteAddresses), interfaces("All");
    // The protocol before the ports: the firewall refuses ports on a rule of any protocol.
    const std::pair<const char*, HRESULT> steps[] = {
        {"name", rule->put_Name(name.get())},
        {"description", rule->put_Description(description.get())},
        {"group", rule->put_Grouping(grouping.get())},
        {"program", rule->put_ApplicationName(program.get())},
        {"protocol", rule->put_Protocol(wanted.protocol)},
        {"ports", rule->put_LocalPorts(ports.get())},
        {"remote addresses", rule->put_RemoteAddresses(remote.get())},
        {"direction", rule->put_Direction(wanted.inbound ? NET_FW_RULE_DIR_IN : NET_FW_RULE_DIR_OUT)},
        {"action", rule->put_Action(wanted.allow ? NET_FW_ACTION_ALLOW : NET_FW_ACTION_BLOCK)},
        {"profiles", rule->put_Profiles(wanted.profiles)},
        {"interfaces", rule->put_InterfaceTypes(interfaces.get())},
        {"state", rule->put_Enabled(wanted.enabled ? VARIANT_TRUE : VARIANT_FALSE)},
    };
    for (const auto& [field, result] : steps) {
      if (FAILED(result)) return fail(comError(result, std::string("set the rule's ") + field));
    }
    hr = rules->Add(rule.get());
    if (FAILED(hr)) return fail(comError(hr, "add the rule"));
    return {};
  }

  Status remove(const std::string& name) override {
    ComApartment com;
    if (!com.usable()) return fail(comError(com.result(), "start COM"));
    ComPtr<INetFwRules> rules = VELON_TRY(openRules());
    Bstr text(name);
    HRESULT hr = rules->Remove(text.get());
    if (FAILED(hr)) return fail(comError(hr, "remove the rule"));
    return {};
  }
};

}  // namespace

Firewall& systemFirewall() {
  static SystemFirewall firewall;
  return firewall;
}

}  // namespace velon::service
