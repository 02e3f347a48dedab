#pragma once
// Finding the home router's UPnP port-mapping service. Callers then send it
// miniupnpc's commands (upnpcommands.h) with the control URL and service
// type found here; on Windows each attempt sat between a Winsock start and
// clean-up, which have nothing to do here.
#include <optional>
#include <string>

namespace velo::platform {

// Where the router's WAN connection service takes its SOAP requests.
struct UpnpGateway {
  std::string controlUrl;
  std::string serviceType;
  std::string lanAddress;  // this machine's address towards the router
};

// Finds the router. With an empty description URL: SSDP discovery (delayMs,
// any interface, IPv4, TTL 2, no MiniSSDPd) and the first device miniupnpc
// takes for a gateway, connected or not, or any other UPnP device. With a
// description URL: the device described there, read without discovery;
// tests and a router that does not answer discovery are named this way.
// Nothing when no device was found or its description does not read.
std::optional<UpnpGateway> FindUpnpGateway(const std::string& descriptionUrl, int delayMs);

}  // namespace velo::platform
