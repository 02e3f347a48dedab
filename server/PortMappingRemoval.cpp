#include "server/PortMappingRemoval.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

#include <atomic>

namespace {

constexpr int kDiscoveryDelayMs = 2000;
std::atomic<int> discoveries{0};

}  // namespace

int PortMappingDiscoveries() { return discoveries; }

void RemovePortMapping(const std::string& externalPort) {
  if (externalPort.empty()) return;
  ++discoveries;
  int error = 0;
  UPNPDev* devices = upnpDiscover(kDiscoveryDelayMs, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
  if (devices == nullptr) return;
  UPNPUrls urls{};
  IGDdatas data{};
  char lanAddress[64] = "unset";
  // Any gateway counts, connected or not, and so does another UPnP device.
  if (UPNP_GetValidIGD(devices, &urls, &data, lanAddress, sizeof lanAddress) != 0) {
    UPNP_DeletePortMapping(urls.controlURL, data.first.servicetype, externalPort.c_str(), "TCP", nullptr);
    FreeUPNPUrls(&urls);
  }
  freeUPNPDevlist(devices);
}
