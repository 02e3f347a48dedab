#pragma once
// What the testkit's local clients (page_client, page_presser) share: they
// act as another account of the machine, so they first take its ids, then
// connect to the agent on 127.0.0.1. POSIX calls alone, never the agent's
// code.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace velo::testkit {

// A TCP socket connected to 127.0.0.1:port, bound first to bindAddress and
// bindPort when an address is given; -1 when that failed.
inline int ConnectLoopback(int port, const std::string& bindAddress = {}, int bindPort = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (!bindAddress.empty()) {
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(bindPort));
    if (::inet_pton(AF_INET, bindAddress.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Takes the user and group of "uid:gid", dropping every supplementary
// group; true when this process is then that user, for good.
inline bool TakeIds(const std::string& text) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  const uid_t uid = static_cast<uid_t>(std::strtoul(text.substr(0, colon).c_str(), nullptr, 10));
  const gid_t gid = static_cast<gid_t>(std::strtoul(text.substr(colon + 1).c_str(), nullptr, 10));
  // Groups first, then the group, then the user: each needs the rights the
  // next one gives up.
  return ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0 && ::getuid() == uid &&
         ::geteuid() == uid;
}

}  // namespace velo::testkit
