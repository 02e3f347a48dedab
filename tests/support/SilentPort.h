#pragma once
// A port on 127.0.0.1 that takes connections (the kernel completes them)
// and never reads or answers: a peer that hangs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace velo::test {

class SilentPort {
 public:
  SilentPort() {
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(socket_, 8) != 0 || ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      ADD_FAILURE() << "no silent port";
    port_ = ntohs(address.sin_port);
  }
  ~SilentPort() {
    if (socket_ >= 0) ::close(socket_);
  }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  int port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/silent"; }
  // True once a connection waits to be taken, within the limit.
  bool WaitForConnection(int limitMs) const {
    pollfd p{socket_, POLLIN, 0};
    return ::poll(&p, 1, limitMs) == 1;
  }

 private:
  int socket_ = -1;
  int port_ = 0;
};

}  // namespace velo::test
