/*
 * Looks up the router and asks it over UPnP to drop one TCP port mapping, counting the look-ups
 * for the whole process.
 */
#include "server/PortMappingRemoval.h"

#include <miniupnpc/upnpcommands.h>

#include <atomic>

#include "platform/UpnpGateway.h"

namespace {

constexpr int kDiscoveryDelayMs = 2000;
std::atomic<int> discoveries{0};

}  // namespace

int PortMappingDiscoveries() { return discoveries; }

void RemovePortMapping(const std::string& externalPort, const std::string& gatewayUrl) {
  if (externalPort.empty()) return;
  // Counted before the search, so one that finds no gateway counts too.
  ++discoveries;
  const auto gateway = velo::platform::FindUpnpGateway(gatewayUrl, kDiscoveryDelayMs);
  if (!gateway) return;
  UPNP_DeletePortMapping(gateway->controlUrl.c_str(), gateway->serviceType.c_str(), externalPort.c_str(), "TCP",
                         nullptr);
}
