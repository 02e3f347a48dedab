/*
 * Keeps two process-wide tables behind one mutex: the inodes of sockets this process opened, and
 * the addresses its servers listen on. Socket addresses, numeric texts and URLs are reduced to an
 * Address with a port in host byte order, and all meet in ReachesListener, which normalises both
 * sides before it compares them. A URL is first resolved, and its addresses are tested until one
 * matches. A socket has to be recorded before it connects, and a listener removed with the same
 * address and port it was added with.
 */
#include "platform/OwnSockets.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace velo::platform {

namespace {

// An address as compared here: IPv4 in the first four bytes, or IPv6.
struct Address {
  // Comparison covers the family and all sixteen bytes, so an IPv4 address must leave its last
  // twelve bytes zero or equal addresses would differ.
  int family = 0;
  std::array<unsigned char, 16> bytes{};
  bool operator==(const Address& other) const { return family == other.family && bytes == other.bytes; }
};

Address V4(const in_addr& address) {
  Address out;
  out.family = AF_INET;
  std::memcpy(out.bytes.data(), &address, 4);
  return out;
}

// IPv4 in IPv6 form is the IPv4 address; an unspecified address connects to
// the loopback one of its family.
Address Normalised(Address address) {
  static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (address.family == AF_INET6 && std::memcmp(address.bytes.data(), kMappedPrefix, 12) == 0) {
    Address v4;
    v4.family = AF_INET;
    std::memcpy(v4.bytes.data(), address.bytes.data() + 12, 4);
    address = v4;
  }
  const bool unspecified =
      std::all_of(address.bytes.begin(), address.bytes.end(), [](unsigned char b) { return b == 0; });
  if (unspecified && address.family == AF_INET) address.bytes[0] = 127, address.bytes[3] = 1;
  if (unspecified && address.family == AF_INET6) address.bytes[15] = 1;
  return address;
}

bool Parse(const std::string& text, Address* out) {
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    *out = V4(v4);
    return true;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    out->family = AF_INET6;
    std::memcpy(out->bytes.data(), &v6, 16);
    return true;
  }
  return false;
}

// The length is checked against the family's structure before the cast, so a short buffer is not
// read past its end. Families other than IPv4 and IPv6 give false.
bool FromSockaddr(const sockaddr* address, socklen_t length, Address* out, uint16_t* port) {
  if (address == nullptr) return false;
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    *out = V4(v4->sin_addr);
    *port = ntohs(v4->sin_port);
    return true;
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    out->family = AF_INET6;
    std::memcpy(out->bytes.data(), &v6->sin6_addr, 16);
    *port = ntohs(v6->sin6_port);
    return true;
  }
  return false;
}

bool IsLoopback(const Address& address) {
  if (address.family == AF_INET) return address.bytes[0] == 127;
  static const std::array<unsigned char, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return address.bytes == kLoopback6;
}

// An address of one of this machine's interfaces (what a wildcard listener
// also answers at).
bool IsMachineAddress(const Address& address) {
  if (IsLoopback(address)) return true;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return true;  // cannot tell: take it as ours
  bool found = false;
  for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
    Address candidate;
    uint16_t ignored = 0;
    // An interface entry may have no address, and getifaddrs gives no length, so the length is
    // derived from the family. Entries of other families, such as link-layer ones, are then
    // refused by FromSockaddr.
    const socklen_t length = entry->ifa_addr == nullptr ? 0
                             : entry->ifa_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                                       : sizeof(sockaddr_in);
    if (FromSockaddr(entry->ifa_addr, length, &candidate, &ignored))
      found = Normalised(candidate) == address;
  }
  ::freeifaddrs(list);
  return found;
}

struct Listener {
  Address address;
  bool wildcard = false;
  uint16_t port = 0;
};

std::mutex g_mutex;
std::unordered_set<uint64_t> g_ownSockets;  // guarded by g_mutex
std::vector<Listener> g_listeners;          // guarded by g_mutex

uint64_t InodeOf(int fd) {
  struct stat info {};
  // Zero stands for "no socket": Record and Forget ignore it and IsOwnSocket answers false for it,
  // so callers need no check of their own.
  if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) return 0;
  return static_cast<uint64_t>(info.st_ino);
}

void Record(uint64_t inode) {
  if (inode == 0) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_ownSockets.insert(inode);
}

void Forget(uint64_t inode) {
  if (inode == 0) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_ownSockets.erase(inode);
}

bool ReachesListener(const Address& target, uint16_t port) {
  const Address address = Normalised(target);
  bool wildcardOnPort = false;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const Listener& listener : g_listeners) {
      if (listener.port != port) continue;
      if (listener.wildcard)
        wildcardOnPort = true;
      else if (Normalised(listener.address) == address)
        return true;
    }
  }
  return wildcardOnPort && IsMachineAddress(address);
}

std::string Text(const Address& address, uint16_t port) {
  char text[INET6_ADDRSTRLEN] = "";
  ::inet_ntop(address.family, address.bytes.data(), text, sizeof text);
  return address.family == AF_INET6 ? "[" + std::string(text) + "]:" + std::to_string(port)
                                    : std::string(text) + ":" + std::to_string(port);
}

}  // namespace

int OpenOwnSocket(int family, int type, int protocol) {
  const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd >= 0) Record(InodeOf(fd));
  return fd;
}

int CloseOwnSocket(int fd) {
  // The inode must be read while the descriptor is still open; after close it can no longer be
  // asked for.
  const uint64_t inode = InodeOf(fd);
  const int result = ::close(fd);
  Forget(inode);
  return result;
}

OwnSocketRecord::OwnSocketRecord(int fd) { Reset(fd); }

// Uses the stored inode, since the descriptor may already be closed by now.
OwnSocketRecord::~OwnSocketRecord() { Forget(inode_); }

void OwnSocketRecord::Reset(int fd) {
  const uint64_t inode = InodeOf(fd);
  // Without this return, the same socket would be recorded and then forgotten by the two calls
  // below. An invalid descriptor gives inode 0, which records nothing and just drops the previous
  // socket.
  if (inode == inode_) return;
  Record(inode);
  Forget(inode_);
  inode_ = inode;
}

bool IsOwnSocket(uint64_t inode) {
  if (inode == 0) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_ownSockets.count(inode) != 0;
}

void AddOwnListener(const std::string& address, uint16_t port) {
  Listener listener;
  if (!Parse(address, &listener.address)) return;
  listener.wildcard = std::all_of(listener.address.bytes.begin(), listener.address.bytes.end(),
                                  [](unsigned char b) { return b == 0; });
  listener.port = port;
  std::lock_guard<std::mutex> lock(g_mutex);
  // Duplicates are kept, so two servers added with the same address and port need two removals;
  // RemoveOwnListener erases one entry at a time.
  g_listeners.push_back(listener);
}

void RemoveOwnListener(const std::string& address, uint16_t port) {
  Address parsed;
  if (!Parse(address, &parsed)) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  const auto found = std::find_if(g_listeners.begin(), g_listeners.end(), [&](const Listener& listener) {
    return listener.port == port && listener.address == parsed;
  });
  if (found != g_listeners.end()) g_listeners.erase(found);
}

bool ReachesOwnListener(const sockaddr* address, socklen_t length) {
  Address target;
  uint16_t port = 0;
  return FromSockaddr(address, length, &target, &port) && ReachesListener(target, port);
}

bool ReachesOwnListener(const std::string& address, uint16_t port) {
  Address target;
  return Parse(address, &target) && ReachesListener(target, port);
}

bool UrlReachesOwnListener(const std::string& url) {
  const std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos) return true;
  const std::string scheme = url.substr(0, schemeEnd);
  const std::size_t hostStart = schemeEnd + 3;
  const std::size_t authorityEnd = url.find_first_of("/?#", hostStart);
  std::string authority = url.substr(hostStart, authorityEnd == std::string::npos ? std::string::npos
                                                                                    : authorityEnd - hostStart);
  if (const std::size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string host = authority;
  std::string port = scheme == "https" ? "443" : "80";
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) return true;
    // For "[::1]:8080" the bracket closes at index 4, so the host is the three characters "::1"
    // and the port text starts at index 6.
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return true;
      port = authority.substr(close + 2);
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || port.empty()) return true;
  addrinfo hints{};
  // One socket type avoids repeated results per address. The family stays unspecified, so both
  // IPv4 and IPv6 addresses are tested, and a port that is not numeric makes the look-up fail,
  // which counts as reaching.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) return true;
  bool reaches = false;
  for (const addrinfo* entry = found; entry != nullptr && !reaches; entry = entry->ai_next)
    reaches = ReachesOwnListener(entry->ai_addr, entry->ai_addrlen);
  ::freeaddrinfo(found);
  return reaches;
}

std::string OwnListenerRefusal(const sockaddr* address, socklen_t length) {
  Address target;
  uint16_t port = 0;
  if (!FromSockaddr(address, length, &target, &port)) return "the address is a local server of this agent";
  return Text(target, port) + " is a local server of this agent";
}

}  // namespace velo::platform
