/*
 * Builds one record per non-loopback interface by joining three kernel sources on the interface
 * name. A walk over the getifaddrs list creates the records and fills in address and mask. A
 * second pass then adds the gateway, from a map built once out of the route table, and the
 * hardware address, read from sysfs for each name. A source that yields nothing leaves zero values
 * and does not drop the adapter.
 */
#include "platform/NetAdapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace velo::platform {

namespace {

std::string DottedText(const in_addr& addr) {
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &addr, text, sizeof text) == nullptr) return "0.0.0.0";
  return text;
}

// An address label such as "eth0:1" names a second address of "eth0".
std::string InterfaceOf(const char* label) {
  std::string name = label ? label : "";
  const auto colon = name.find(':');
  if (colon != std::string::npos) name.erase(colon);
  return name;
}

// Interface name -> gateway of its best default route. The kernel prints each
// address as the hexadecimal value of the network-order 32-bit word.
std::map<std::string, std::string> DefaultGateways() {
  struct Best { uint32_t gateway; long metric; };
  std::map<std::string, Best> best;
  std::ifstream in("/proc/net/route");
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
    if (!(fields >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    const unsigned long flagBits = std::strtoul(flags.c_str(), nullptr, 16);
    if (std::strtoul(dest.c_str(), nullptr, 16) != 0 || std::strtoul(mask.c_str(), nullptr, 16) != 0)
      continue;
    if ((flagBits & RTF_UP) == 0 || (flagBits & RTF_GATEWAY) == 0) continue;
    const auto gw = static_cast<uint32_t>(std::strtoul(gateway.c_str(), nullptr, 16));
    const long m = std::strtol(metric.c_str(), nullptr, 10);
    auto it = best.find(iface);
    // The strict comparison keeps the route listed first when two metrics are equal.
    if (it == best.end() || m < it->second.metric) best[iface] = {gw, m};
  }
  std::map<std::string, std::string> out;
  for (const auto& [iface, b] : best) {
    in_addr addr{};
    addr.s_addr = b.gateway;
    out[iface] = DottedText(addr);
  }
  return out;
}

// "aa:bb:cc:dd:ee:ff" (any length) -> its first six bytes, zero-filled.
std::array<uint8_t, 6> HardwareAddress(const std::string& iface) {
  std::array<uint8_t, 6> mac{};
  // The name becomes one path component below, so a name that could lead to another folder yields
  // the zero address.
  if (iface.empty() || iface.find('/') != std::string::npos || iface == "." || iface == "..")
    return mac;
  std::ifstream in("/sys/class/net/" + iface + "/address");
  std::string text;
  if (!std::getline(in, text)) return mac;
  std::istringstream parts(text);
  std::string byte;
  for (size_t i = 0; i < mac.size() && std::getline(parts, byte, ':'); ++i) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(byte.c_str(), &end, 16);
    // A part without hex digits or above FF ends the parse; the bytes before it stay.
    if (end == byte.c_str() || v > 0xFF) break;
    mac[i] = static_cast<uint8_t>(v);
  }
  return mac;
}

}  // namespace

std::vector<Ipv4Adapter> ListIpv4Adapters() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<Ipv4Adapter> adapters;
  // Positions, not pointers, because push_back may move the records.
  std::map<std::string, size_t> index;  // interface name -> position in adapters
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_flags & IFF_LOOPBACK) continue;
    const std::string name = InterfaceOf(a->ifa_name);
    if (name.empty()) continue;
    auto it = index.find(name);
    // The record is made before the address family is checked, so an interface with only IPv6 or
    // no address is still listed.
    if (it == index.end()) {
      it = index.emplace(name, adapters.size()).first;
      adapters.push_back({name, "", "", "0.0.0.0", {}});
    }
    Ipv4Adapter& adapter = adapters[it->second];
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || !adapter.address.empty())
      continue;
    adapter.address = DottedText(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr);
    adapter.mask = a->ifa_netmask
                       ? DottedText(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr)
                       : "0.0.0.0";
  }
  ::freeifaddrs(list);

  const auto gateways = DefaultGateways();
  for (auto& adapter : adapters) {
    // Windows lists an adapter without IPv4 configuration with zero texts.
    if (adapter.address.empty()) adapter.address = adapter.mask = "0.0.0.0";
    if (auto gw = gateways.find(adapter.name); gw != gateways.end()) adapter.gateway = gw->second;
    adapter.mac = HardwareAddress(adapter.name);
  }
  return adapters;
}

uint32_t Ipv4FromText(const std::string& dotted) {
  // inet_addr also takes shortened forms: "10.1" reads as 10.0.0.1.
  return ::inet_addr(dotted.c_str());
}

}  // namespace velo::platform
