#pragma once
// CFireWallHelper: registers a program with the machine's firewall so that
// the firewall neither blocks the local page servers of velosvc or the tray
// program's listener nor asks the user about them. Each program gets an
// authorised-application entry (the legacy policy) and one enabled allow
// rule per direction (the rules policy). The firewall itself is the
// platform layer's store (platform/FirewallStore.h).
//
// The inbound rule is narrowed to TCP on the agent's configured local ports;
// the outbound rule allows everything. The ports are the caller's to give:
// the start-up reads them from the local page servers' settings.
//
// Ownership: lives on its caller's stack; the entries it makes stay after it
// and after the service ends (nothing removes them).
// Concurrency: one thread per object. Each check-and-add is one locked
// update of the store, so processes registering at once add nothing twice.
#include <cstdint>
#include <string>
#include <vector>

// The agent's local port when the settings name none: the local WebSocket
// server's built-in port. The local HTTP server has no built-in port; its
// ports come only from server.conf.
inline constexpr std::uint16_t kDefaultWebsocketServerPort = 31124;
std::vector<std::uint16_t> DefaultAgentLocalPorts();

// The rule field for a port list: the distinct non-zero ports in ascending
// order joined by ","; empty when no port is usable.
std::wstring FormatFirewallLocalPorts(const std::vector<std::uint16_t>& ports);

class CFireWallHelper {
 public:
  CFireWallHelper() = default;
  ~CFireWallHelper() = default;
  CFireWallHelper(const CFireWallHelper&) = delete;
  CFireWallHelper& operator=(const CFireWallHelper&) = delete;

  // Opens the firewall store; true when the legacy profile (the store's
  // settings) could be read. A store that cannot be read registers nothing.
  bool Initialize();
  // The profile's enabled switch; false when not initialised. The caller
  // registers only when this holds.
  bool IsFirewallEnabled();
  // True when an enabled authorised-application entry exists for the path.
  // An empty path gives false.
  bool IsAppAuthorized(const std::wstring& path);
  // Adds (or replaces) the authorised-application entry of the path under
  // the name; true when the store took it. Name and path must be non-empty.
  bool RegisterFireWallAppls(const std::wstring& name, const std::wstring& path);
  // Makes sure an enabled allow rule with exactly this name and path exists
  // in each direction, adding what is missing; true when both exist
  // afterwards. An inbound one counts only when it allows TCP on exactly
  // `localPorts`; an enabled allow inbound rule of this name and path that
  // names other ports or protocols is narrowed to those, so a change of
  // the configured ports moves the rule instead of leaving old ports open.
  // With no usable port no inbound rule is wanted: enabled inbound allow
  // rules of this name and path are disabled, and the outbound one alone
  // decides the result.
  bool RegisterRuleAppls(const std::wstring& name, const std::wstring& path,
                         const std::vector<std::uint16_t>& localPorts);
  // Adds one enabled allow rule for the current profile types; inbound
  // rules allow TCP on `localPorts` only (ignored for outbound rules).
  // False when name or path is empty, or an inbound rule has no usable port.
  bool AddRule(const std::wstring& name, const std::wstring& path, bool inbound,
               const std::vector<std::uint16_t>& localPorts);

 private:
  // The store was read by Initialize. Both policies live in the one store,
  // so they open and fail together.
  bool storeOpen = false;
};
