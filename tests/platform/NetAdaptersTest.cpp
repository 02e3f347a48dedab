/*
 * Checks the adapter list against two independent sources: getifaddrs for names, addresses, masks
 * and link-layer addresses, and the ip program for gateways. Each source is reduced to a map keyed
 * by interface name, in which the adapters are then looked up. The last test covers the conversion
 * of address text to a number.
 */
#include "platform/NetAdapters.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include "tests/support/TestSupport.h"

namespace vp = velo::platform;

namespace {

// The defaults are what an adapter without an IPv4 address or a link-layer address is expected to
// report.
struct Expected {
  std::string address = "0.0.0.0";
  std::string mask = "0.0.0.0";
  std::array<uint8_t, 6> mac{};
};

// What getifaddrs alone says about the non-loopback interfaces: the first
// IPv4 address and the link-layer address from the packet entries, read
// independently of /sys/class/net.
std::map<std::string, Expected> FromGetifaddrs() {
  std::map<std::string, Expected> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  std::map<std::string, bool> haveAddress;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if ((a->ifa_flags & IFF_LOOPBACK) || !a->ifa_addr) continue;
    std::string name = a->ifa_name;
    // An alias label counts as its interface: "eth0:1" becomes "eth0". Without a colon, find gives
    // npos and the name stays whole.
    name = name.substr(0, name.find(':'));
    // The entry is made before the family is looked at, so an interface with no IPv4 address is
    // still expected in the list.
    Expected& e = out[name];
    if (a->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      // A link-layer address longer than six bytes is cut to fit the array, and a shorter one
      // leaves zeros behind it.
      std::memcpy(e.mac.data(), ll->sll_addr, std::min<size_t>(6, ll->sll_halen));
    } else if (a->ifa_addr->sa_family == AF_INET && !haveAddress[name]) {
      // Later IPv4 addresses of the same interface, aliases included, are passed over, so the
      // address and mask come from one entry.
      haveAddress[name] = true;
      char text[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
      e.address = text;
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr, text,
                  sizeof text);
      e.mask = text;
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

TEST(NetAdapters, MatchTheInterfacesGetifaddrsReports) {
  const auto expected = FromGetifaddrs();
  const auto adapters = vp::ListIpv4Adapters();
  EXPECT_EQ(adapters.size(), expected.size());
  for (const auto& a : adapters) {
    SCOPED_TRACE(a.name);
    auto it = expected.find(a.name);
    ASSERT_NE(it, expected.end());
    EXPECT_EQ(a.address, it->second.address);
    EXPECT_EQ(a.mask, it->second.mask);
    EXPECT_EQ(a.mac, it->second.mac);
  }
}

TEST(NetAdapters, GatewaysAreTheDefaultRoutesIpReports) {
  const auto ip = velo::test::RunProcess("/usr/sbin/ip", {"-4", "route", "show", "default"});
  if (ip.exitCode != 0) GTEST_SKIP() << "no ip program: " << ip.output;
  // "default via 192.0.2.1 dev eth0 proto dhcp metric 100": lowest metric per device.
  std::map<std::string, std::pair<long, std::string>> best;
  std::istringstream lines(ip.output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string word, via, dev;
    long metric = 0;
    while (words >> word) {
      if (word == "via") words >> via;
      else if (word == "dev") words >> dev;
      else if (word == "metric") words >> metric;
    }
    if (via.empty() || dev.empty()) continue;
    auto it = best.find(dev);
    // A line without a metric counts as 0 and so beats one with 100; on a tie the earlier line
    // stays.
    if (it == best.end() || metric < it->second.first) best[dev] = {metric, via};
  }
  for (const auto& a : vp::ListIpv4Adapters()) {
    auto it = best.find(a.name);
    EXPECT_EQ(a.gateway, it == best.end() ? "0.0.0.0" : it->second.second) << a.name;
  }
}

TEST(NetAdapters, Ipv4FromTextIsInetAddr) {
  // The result is in network byte order: C0, 00, 02, 01 are 192, 0, 2, 1 in the order they lie in
  // memory.
  EXPECT_EQ(vp::Ipv4FromText("192.0.2.1"), htonl(0xC0000201u));
  EXPECT_EQ(vp::Ipv4FromText("0.0.0.0"), 0u);
  EXPECT_EQ(vp::Ipv4FromText("not an address"), INADDR_NONE);
}
