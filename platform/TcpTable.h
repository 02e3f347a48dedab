#pragma once
// The machine's TCP and UDP endpoints and port binding, standing in for the
// Windows TCP owner table (GetExtendedTcpTable) and a plain bind test. Rows
// come from /proc/net/{tcp,udp}{,6}, read afresh on every call.
#include <array>
#include <cstdint>
#include <vector>

namespace velo::platform {

// Kernel TCP states of interest (include/net/tcp_states.h).
inline constexpr int kTcpEstablished = 1;
inline constexpr int kTcpListen = 10;

struct TcpRow {
  bool ipv6 = false;
  // IPv4 rows use the first four bytes (network order); IPv6 rows all 16.
  std::array<uint8_t, 16> localAddress{};
  std::array<uint8_t, 16> remoteAddress{};
  uint16_t localPort = 0;
  uint16_t remotePort = 0;
  int state = 0;
  uint32_t uid = 0;    // the socket's owning user as the kernel records it
  uint64_t inode = 0;  // socket inode; 0 for sockets no process holds (TIME_WAIT)
};

// IPv4 rows first, then IPv6 rows, each in the kernel's order. A table that
// cannot be read contributes no rows.
std::vector<TcpRow> ReadTcpTable();
// The UDP sockets from /proc/net/udp and /proc/net/udp6, in the same form and
// order: the kernel prints them in the TCP table's layout. `state` is 7 for
// an unconnected socket and kTcpEstablished for a connected one.
std::vector<TcpRow> ReadUdpTable();

// 127.0.0.0/8, ::1, or an IPv4-mapped 127.x.x.x.
bool IsLoopbackAddress(const TcpRow& row, bool local);
// All-zero address (the remote side of a listening socket).
bool IsUnspecifiedAddress(const TcpRow& row, bool local);

// True when an IPv4 TCP socket can be bound to the port on all interfaces
// (no socket options set, the socket closed again at once).
bool CanBindTcpPort(uint16_t port);

}  // namespace velo::platform
