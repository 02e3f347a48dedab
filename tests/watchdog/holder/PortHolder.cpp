// A process that holds ports, for the watchdog's tests: the stray that keeps
// the transfer service's port, another installation's listener, or (run
// under the name velosvc) a transfer service that is there.
//
// usage: port_holder tcp|udp|both <port>
// Binds 127.0.0.1:<port> (0: a free port, the same number for both), listens
// on TCP, prints the port and a line end, and waits until it is killed.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int Bind(int type, unsigned port) {
  const int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (type == SOCK_STREAM && ::listen(fd, 4) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

unsigned PortOf(int fd) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  return ntohs(a.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: port_holder tcp|udp|both <port>\n");
    return 2;
  }
  const std::string kind = argv[1];
  unsigned port = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
  const bool tcp = kind == "tcp" || kind == "both";
  const bool udp = kind == "udp" || kind == "both";
  int tcpFd = -1, udpFd = -1;
  // With port 0 the TCP port is chosen first and UDP takes the same number;
  // another one is tried when that number is taken for UDP.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (tcp && (tcpFd = Bind(SOCK_STREAM, port)) < 0) break;
    const unsigned chosen = tcp ? PortOf(tcpFd) : port;
    if (!udp || (udpFd = Bind(SOCK_DGRAM, chosen)) >= 0) {
      port = tcp ? chosen : PortOf(udpFd);
      break;
    }
    if (tcpFd >= 0) ::close(tcpFd);
    tcpFd = -1;
    if (port != 0) break;
  }
  if ((tcp && tcpFd < 0) || (udp && udpFd < 0)) {
    std::fprintf(stderr, "port_holder: cannot bind %s %s: %s\n", argv[1], argv[2], std::strerror(errno));
    return 1;
  }
  std::printf("%u\n", port);
  std::fflush(stdout);
  for (;;) ::pause();
}
