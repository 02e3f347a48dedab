#pragma once
// The kernel's own record of one TCP socket, asked through the sock_diag
// netlink interface: the account that made the socket and its inode. This is
// what tells who is at the other end of a loopback connection. Matching rows
// of /proc/net/tcp by their ports is not enough: another account can bind
// 127.0.0.X to the same port numbers, and the first row with those numbers
// may then be anyone's (the service's own accepted socket among them).
//
// Each call asks the kernel afresh (one netlink exchange, no walk of /proc);
// all may run on any thread at once.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace velo::platform {

// One end of a TCP connection: a numeric IPv4 or IPv6 address text and a
// port.
struct SocketEnd {
  std::string address;
  uint16_t port = 0;
};

struct KernelSocket {
  // The account the socket was made by (the creator's file-system user id
  // at socket(2)); it stays with the socket whoever holds it later.
  uid_t uid = 0;
  uint64_t inode = 0;  // 0: no process holds it (yet)
  int state = 0;       // the kernel's TCP state (kTcpEstablished, ...)
};

// The connected socket whose own end is exactly `self` and whose peer is
// exactly `peer` (all four fields): for a page server's connection, `self`
// is the client's end (the connection's remote address and port) and
// `peer` the server's. Nothing when no such socket exists, the addresses
// are not numeric, or the kernel cannot be asked.
std::optional<KernelSocket> FindConnectedTcpSocket(const SocketEnd& self, const SocketEnd& peer);

// The listening socket bound exactly to `self` (address and port; a
// wildcard listener on that port is not it). Nothing when there is none.
std::optional<KernelSocket> FindListeningTcpSocket(const SocketEnd& self);

}  // namespace velo::platform
