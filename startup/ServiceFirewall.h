#pragma once
// The firewall entries of the service's start-up and continue: an
// authorised-application entry and the allow rules for velosvc itself
// ("VELOTRA NX Service") and, at start-up, for the tray program ("VELOTRA NX
// Transfer"). The inbound rules allow TCP on the agent's configured local
// ports only.
#include <cstdint>
#include <string>
#include <vector>

class CFireWallHelper;
class CVeloLog;

// The agent's configured local ports from the data folder's server.conf:
// "websocket_server_port" (31124 when missing or not a number) and the
// ports named by "listening_ports" and "ssl_port" (entries between commas,
// each "[address:]port" with an optional TLS suffix "s" or redirect suffix
// "r"). A file that is missing, unreadable or not a JSON object gives
// DefaultAgentLocalPorts().
std::vector<std::uint16_t> ReadAgentLocalPorts(const std::string& serverConfPath);

// Registers the entries when the firewall can be read and is enabled; each
// failure is logged (level 16) and the next entry is tried. The tray
// program's entries are made only with withTray and a data folder; the tray
// program lies there. Its inbound rule covers its own port as its port file
// in the data folder names it (the configured user's, or "trayport"); while
// none is known it gets no inbound rule.
void RegisterFirewallEntries(CFireWallHelper& firewall, CVeloLog& log,
                             const std::string& dataFolder, bool withTray);
