/*
 * Records a program in the firewall store, as an authorised application and as allow rules, and
 * answers whether the firewall is on or the program already listed. Initialize comes first: until
 * it has read the store, the other methods return false without touching it. That flag is the only
 * state kept, so queries load the store afresh and changes run as callbacks inside
 * FirewallStore::Update, reporting through `changed` whether they altered anything. Port lists are
 * first turned into one text form, which is both stored in rules and compared with them.
 */
#include "service/FireWallHelper.h"

#include <algorithm>

#include "platform/FirewallStore.h"

using velo::platform::FirewallAuthorizedApp;
using velo::platform::FirewallRule;
using velo::platform::FirewallState;
using velo::platform::FirewallStore;
using velo::platform::NET_FW_ACTION_ALLOW;
using velo::platform::NET_FW_IP_PROTOCOL_TCP;
using velo::platform::NET_FW_RULE_DIR_IN;
using velo::platform::NET_FW_RULE_DIR_OUT;

namespace {

const wchar_t kInboundDescription[] = L"Allow inbound network traffic from ";
const wchar_t kOutboundDescription[] = L"Allow outbound network traffic from ";

// The rule AddRule makes; false when it cannot be formed.
bool MakeRule(const std::wstring& name, const std::wstring& path, bool inbound,
              const std::wstring& localPorts, long profiles, FirewallRule& rule) {
  // Both refusals come before `rule` is touched. The second is how RegisterRuleAppls ends up
  // adding no inbound rule when no port is usable.
  if (name.empty() || path.empty()) return false;
  if (inbound && localPorts.empty()) return false;
  // RegisterRuleAppls passes the same object for the inbound and then the outbound rule; without
  // this reset the outbound one would inherit TCP and the inbound ports.
  rule = FirewallRule{};
  rule.name = name;
  rule.description = (inbound ? kInboundDescription : kOutboundDescription) + name;
  rule.applicationName = path;
  rule.direction = inbound ? NET_FW_RULE_DIR_IN : NET_FW_RULE_DIR_OUT;
  rule.profiles = profiles;
  rule.action = NET_FW_ACTION_ALLOW;
  rule.enabled = true;
  if (inbound) {
    rule.protocol = NET_FW_IP_PROTOCOL_TCP;
    rule.localPorts = localPorts;
  }
  return true;
}

}  // namespace

std::vector<std::uint16_t> DefaultAgentLocalPorts() { return {kDefaultWebsocketServerPort}; }

// Gives one text per set of ports, so that comparing texts compares sets: {31125, 0, 31124, 31125}
// becomes "31124,31125".
std::wstring FormatFirewallLocalPorts(const std::vector<std::uint16_t>& ports) {
  std::vector<std::uint16_t> sorted;
  for (const std::uint16_t port : ports)
    if (port != 0) sorted.push_back(port);
  std::sort(sorted.begin(), sorted.end());
  // std::unique drops only neighbouring duplicates, so the sort has to come first.
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::wstring text;
  for (const std::uint16_t port : sorted) {
    if (!text.empty()) text += L',';
    text += std::to_wstring(port);
  }
  return text;
}

bool CFireWallHelper::Initialize() {
  FirewallState state;
  storeOpen = FirewallStore::Load(state);
  return storeOpen;
}

bool CFireWallHelper::IsFirewallEnabled() {
  if (!storeOpen) return false;
  FirewallState state;
  return FirewallStore::Load(state) && state.firewallEnabled;
}

bool CFireWallHelper::IsAppAuthorized(const std::wstring& path) {
  if (!storeOpen || path.empty()) return false;
  FirewallState state;
  if (!FirewallStore::Load(state)) return false;
  const FirewallAuthorizedApp* app = state.FindAuthorizedApplication(path);
  return app != nullptr && app->enabled;
}

bool CFireWallHelper::RegisterFireWallAppls(const std::wstring& name, const std::wstring& path) {
  if (!storeOpen || name.empty() || path.empty()) return false;
  FirewallAuthorizedApp app;
  app.name = name;
  app.processImageFileName = path;
  return FirewallStore::Update([&](FirewallState& state, bool& changed) {
    state.AddAuthorizedApplication(app);
    changed = true;
    return true;
  });
}

bool CFireWallHelper::RegisterRuleAppls(const std::wstring& name, const std::wstring& path,
                                        const std::vector<std::uint16_t>& localPorts) {
  if (!storeOpen) return false;
  const std::wstring ports = FormatFirewallLocalPorts(localPorts);
  bool inboundPresent = false;
  bool outboundPresent = false;
  // Looking and adding under one lock keeps two starts from both adding.
  const bool stored = FirewallStore::Update([&](FirewallState& state, bool& changed) {
    // Runs through all rules without stopping at a match, so duplicates of an inbound rule are
    // each narrowed or disabled.
    for (FirewallRule& rule : state.rules) {
      // Name and path compare exactly: letter case matters.
      if (rule.name != name || rule.applicationName != path) continue;
      // A disabled or non-allow rule is neither changed nor counted as present, so an enabled
      // allow rule is added beside it.
      if (!rule.enabled || rule.action != NET_FW_ACTION_ALLOW) continue;
      if (rule.direction == NET_FW_RULE_DIR_OUT) {
        outboundPresent = true;
      } else if (rule.direction == NET_FW_RULE_DIR_IN && ports.empty()) {
        // No port is known to be the program's own: an inbound rule would
        // open ports it does not listen on.
        rule.enabled = false;
        changed = true;
      } else if (rule.direction == NET_FW_RULE_DIR_IN) {
        // A text comparison: a stored "31125,31124" differs from "31124,31125" and is rewritten
        // once to the sorted form.
        if (rule.protocol != NET_FW_IP_PROTOCOL_TCP || rule.localPorts != ports) {
          rule.protocol = NET_FW_IP_PROTOCOL_TCP;
          rule.localPorts = ports;
          changed = true;
        }
        inboundPresent = true;
      }
    }
    FirewallRule rule;
    if (!inboundPresent &&
        MakeRule(name, path, true, ports, state.currentProfileTypes, rule)) {
      state.AddRule(rule);
      inboundPresent = changed = true;
    }
    if (!outboundPresent &&
        MakeRule(name, path, false, ports, state.currentProfileTypes, rule)) {
      state.AddRule(rule);
      outboundPresent = changed = true;
    }
    // Returned even when MakeRule refused a rule; the two presence flags carry that outcome to the
    // final result.
    return true;
  });
  return stored && (inboundPresent || ports.empty()) && outboundPresent;
}

bool CFireWallHelper::AddRule(const std::wstring& name, const std::wstring& path, bool inbound,
                              const std::vector<std::uint16_t>& localPorts) {
  if (!storeOpen) return false;
  const std::wstring ports = FormatFirewallLocalPorts(localPorts);
  // Adds without looking for an equal rule first, unlike RegisterRuleAppls.
  return FirewallStore::Update([&](FirewallState& state, bool& changed) {
    FirewallRule rule;
    if (!MakeRule(name, path, inbound, ports, state.currentProfileTypes, rule)) return false;
    state.AddRule(rule);
    changed = true;
    return true;
  });
}
