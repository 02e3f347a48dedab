#pragma once
// Removing the home router's TCP port mapping that the remote control made
// for the local HTTP server ("addPortMapping"), when the server goes away.
#include <string>

// UPnP discovery (2000 ms, IPv4, TTL 2), the first Internet gateway found
// (connected or not, or any UPnP device), and a delete of the TCP mapping
// of the external port. Failures are silent; nothing is done for an empty
// port. Returns once the attempt has ended.
void RemovePortMapping(const std::string& externalPort);
// How many discoveries RemovePortMapping has started in this process.
int PortMappingDiscoveries();
