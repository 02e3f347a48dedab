#include "platform/UpnpGateway.h"

#include <miniupnpc/miniupnpc.h>

#include "platform/OwnSockets.h"

namespace velo::platform {

namespace {

constexpr unsigned char kDiscoveryTtl = 2;

std::optional<UpnpGateway> Take(UPNPUrls& urls, const IGDdatas& data, const char* lanAddress) {
  UpnpGateway gateway{urls.controlURL != nullptr ? urls.controlURL : "", data.first.servicetype, lanAddress};
  FreeUPNPUrls(&urls);
  // The commands go to the control URL as the service's own requests: never
  // to one of its local servers.
  if (UrlReachesOwnListener(gateway.controlUrl)) return std::nullopt;
  return gateway;
}

// Leaves out the devices whose description lies at one of the service's
// local servers: any host that answers discovery names that URL, and the
// service would fetch it as its own request. Returns the list left.
UPNPDev* WithoutOwnListeners(UPNPDev* devices) {
  UPNPDev* kept = nullptr;
  UPNPDev** tail = &kept;
  UPNPDev* dropped = nullptr;
  while (devices != nullptr) {
    UPNPDev* device = devices;
    devices = device->pNext;
    if (device->descURL == nullptr || UrlReachesOwnListener(device->descURL)) {
      device->pNext = dropped;
      dropped = device;
    } else {
      device->pNext = nullptr;
      *tail = device;
      tail = &device->pNext;
    }
  }
  if (dropped != nullptr) freeUPNPDevlist(dropped);
  return kept;
}

}  // namespace

std::optional<UpnpGateway> FindUpnpGateway(const std::string& descriptionUrl, int delayMs) {
  UPNPUrls urls{};
  IGDdatas data{};
  char lanAddress[64] = "unset";
  if (!descriptionUrl.empty()) {
    if (UrlReachesOwnListener(descriptionUrl)) return std::nullopt;
    if (UPNP_GetIGDFromUrl(descriptionUrl.c_str(), &urls, &data, lanAddress, sizeof lanAddress) == 0)
      return std::nullopt;
    return Take(urls, data, lanAddress);
  }
  int error = 0;
  UPNPDev* devices =
      WithoutOwnListeners(upnpDiscover(delayMs, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, kDiscoveryTtl, &error));
  if (devices == nullptr) return std::nullopt;
  std::optional<UpnpGateway> gateway;
  // Any non-zero answer is taken: a connected gateway, one that reports no
  // connection, or another UPnP device.
  if (UPNP_GetValidIGD(devices, &urls, &data, lanAddress, sizeof lanAddress) != 0)
    gateway = Take(urls, data, lanAddress);
  freeUPNPDevlist(devices);
  return gateway;
}

}  // namespace velo::platform
