#pragma once
// The machine's firewall settings as the Windows Firewall policies present
// them: an enabled switch and the authorised applications of the current
// profile (the legacy policy), and the list of rules (the newer policy).
// They are kept as one JSON file, $VELOTRA_ROOT/firewall/policy.json, so a
// person can read what the service registered.
//
// Readers take the file as it is (writers replace it by rename, so a reader
// never sees half a file). Update holds an exclusive lock on
// $VELOTRA_ROOT/firewall/policy.lock for its whole read-change-write, so a
// check-then-add made inside one Update is safe across threads and
// processes.
#include <functional>
#include <string>
#include <vector>

namespace velo::platform {

// Windows' numbers for the rule fields, kept because callers compare them.
inline constexpr long NET_FW_RULE_DIR_IN = 1;
inline constexpr long NET_FW_RULE_DIR_OUT = 2;
inline constexpr long NET_FW_ACTION_BLOCK = 0;
inline constexpr long NET_FW_ACTION_ALLOW = 1;
inline constexpr long NET_FW_IP_PROTOCOL_TCP = 6;
inline constexpr long NET_FW_IP_PROTOCOL_UDP = 17;
inline constexpr long NET_FW_IP_PROTOCOL_ANY = 256;
inline constexpr long NET_FW_PROFILE2_DOMAIN = 1;
inline constexpr long NET_FW_PROFILE2_PRIVATE = 2;
inline constexpr long NET_FW_PROFILE2_PUBLIC = 4;

// Linux knows no network locations, so every profile is current unless the
// store says otherwise.
inline constexpr long kDefaultCurrentProfileTypes =
    NET_FW_PROFILE2_DOMAIN | NET_FW_PROFILE2_PRIVATE | NET_FW_PROFILE2_PUBLIC;

struct FirewallAuthorizedApp {
  std::wstring name;
  std::wstring processImageFileName;  // the key: one entry per path
  bool enabled = true;
  std::wstring remoteAddresses = L"*";  // all addresses
};

struct FirewallRule {
  std::wstring name;  // not unique: several rules may share a name
  std::wstring description;
  std::wstring applicationName;  // the program's path
  long direction = NET_FW_RULE_DIR_IN;
  long profiles = kDefaultCurrentProfileTypes;
  long action = NET_FW_ACTION_BLOCK;
  bool enabled = false;
  long protocol = NET_FW_IP_PROTOCOL_ANY;
  std::wstring localPorts = L"*";  // "*" or port numbers joined by ","
};

struct FirewallState {
  bool firewallEnabled = true;
  long currentProfileTypes = kDefaultCurrentProfileTypes;
  std::vector<FirewallAuthorizedApp> authorizedApplications;  // in the order added
  std::vector<FirewallRule> rules;                            // in the order added

  // The entry whose image path equals `path` exactly, or null.
  FirewallAuthorizedApp* FindAuthorizedApplication(const std::wstring& path);
  // Adds the entry, replacing one with the same image path (as the legacy
  // policy's Add does), so adding twice leaves one entry.
  void AddAuthorizedApplication(const FirewallAuthorizedApp& app);
  // Removes the entry of that path; false when there was none.
  bool RemoveAuthorizedApplication(const std::wstring& path);
  // Appends the rule; a rule is never merged with another of the same name.
  void AddRule(const FirewallRule& rule);
  // Removes every rule of that name (exact match); the number removed.
  size_t RemoveRules(const std::wstring& name);
};

class FirewallStore {
 public:
  // Reads the store; a missing file is the default state (enabled, no
  // entries). False, with `state` at its defaults, when the file cannot be
  // read or parsed.
  static bool Load(FirewallState& state);
  // Runs `edit` on the current state under the store's lock and writes the
  // result back when `edit` returns true and sets its flag. False when the
  // store cannot be locked, read or written, or when `edit` returns false;
  // nothing is written then.
  static bool Update(const std::function<bool(FirewallState&, bool& changed)>& edit);
};

}  // namespace velo::platform
