#include "platform/UpnpGateway.h"

#include <miniupnpc/miniupnpc.h>

namespace velo::platform {

namespace {

constexpr unsigned char kDiscoveryTtl = 2;

UpnpGateway Take(UPNPUrls& urls, const IGDdatas& data, const char* lanAddress) {
  UpnpGateway gateway{urls.controlURL != nullptr ? urls.controlURL : "", data.first.servicetype, lanAddress};
  FreeUPNPUrls(&urls);
  return gateway;
}

}  // namespace

std::optional<UpnpGateway> FindUpnpGateway(const std::string& descriptionUrl, int delayMs) {
  UPNPUrls urls{};
  IGDdatas data{};
  char lanAddress[64] = "unset";
  if (!descriptionUrl.empty()) {
    if (UPNP_GetIGDFromUrl(descriptionUrl.c_str(), &urls, &data, lanAddress, sizeof lanAddress) == 0)
      return std::nullopt;
    return Take(urls, data, lanAddress);
  }
  int error = 0;
  UPNPDev* devices = upnpDiscover(delayMs, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, kDiscoveryTtl, &error);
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
