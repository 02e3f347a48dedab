#pragma once
// The machine's IPv4 adapters as the adapter helpers of the common library
// expect them (what GetAdaptersInfo gave on Windows): per network interface
// its first IPv4 address and mask, its default gateway and its hardware
// address. Read afresh from the kernel on every call; keeps no state.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace velo::platform {

struct Ipv4Adapter {
  std::string name;     // interface name ("eth0")
  std::string address;  // first IPv4 address, dotted; "0.0.0.0" when it has none
  std::string mask;     // that address's netmask, dotted; "0.0.0.0" when none
  std::string gateway;  // default gateway routed through it, dotted; "0.0.0.0" when none
  std::array<uint8_t, 6> mac{};  // first six bytes of the hardware address, zero-filled
};

// Every interface except loopback ones, in the kernel's order (interface
// index). Addresses come from getifaddrs, gateways from the default routes of
// /proc/net/route (lowest metric first), hardware addresses from
// /sys/class/net/<name>/address. Empty when the interfaces cannot be read.
std::vector<Ipv4Adapter> ListIpv4Adapters();

// The 32-bit value of a dotted IPv4 text in network byte order, as inet_addr
// gives it (0xFFFFFFFF for a text that is not an address).
uint32_t Ipv4FromText(const std::string& dotted);

}  // namespace velo::platform
