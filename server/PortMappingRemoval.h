#pragma once
// Removing the home router's TCP port mapping that the remote control made
// for the local HTTP server ("addPortMapping"), when the server goes away.
#include <string>

// Finds the router as the mapping did (velo::platform::FindUpnpGateway:
// the description URL when one is set, else discovery of 2000 ms) and
// deletes the TCP mapping of the external port. Failures are silent;
// nothing is done for an empty port. Returns once the attempt has ended.
void RemovePortMapping(const std::string& externalPort, const std::string& gatewayUrl);
// How many router look-ups RemovePortMapping has started in this process.
int PortMappingDiscoveries();
