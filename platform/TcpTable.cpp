#include "platform/TcpTable.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace velo::platform {

namespace {

// "0100007F:1F90": each 8-digit group is a 32-bit word printed from memory, so
// copying the parsed word back to memory restores the address bytes.
bool ParseEndpoint(const std::string& text, size_t words, std::array<uint8_t, 16>& address,
                   uint16_t& port) {
  const auto colon = text.find(':');
  if (colon != words * 8 || text.size() <= colon + 1) return false;
  for (size_t i = 0; i < words; ++i) {
    const std::string word = text.substr(i * 8, 8);
    char* end = nullptr;
    const auto value = static_cast<uint32_t>(std::strtoul(word.c_str(), &end, 16));
    if (end != word.c_str() + 8) return false;
    std::memcpy(address.data() + i * 4, &value, 4);
  }
  char* end = nullptr;
  const unsigned long p = std::strtoul(text.c_str() + colon + 1, &end, 16);
  if (*end != '\0' || p > 0xFFFF) return false;
  port = static_cast<uint16_t>(p);
  return true;
}

void ReadTable(const char* file, bool ipv6, std::vector<TcpRow>& rows) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);  // column titles
  const size_t words = ipv6 ? 4 : 1;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    uint32_t uid = 0;
    int timeout = 0;
    uint64_t inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode))
      continue;
    TcpRow row;
    row.ipv6 = ipv6;
    if (!ParseEndpoint(local, words, row.localAddress, row.localPort) ||
        !ParseEndpoint(remote, words, row.remoteAddress, row.remotePort))
      continue;
    row.state = static_cast<int>(std::strtol(state.c_str(), nullptr, 16));
    row.uid = uid;
    row.inode = inode;
    rows.push_back(row);
  }
}

const std::array<uint8_t, 16>& Side(const TcpRow& row, bool local) {
  return local ? row.localAddress : row.remoteAddress;
}

}  // namespace

std::vector<TcpRow> ReadTcpTable() {
  std::vector<TcpRow> rows;
  ReadTable("/proc/net/tcp", false, rows);
  ReadTable("/proc/net/tcp6", true, rows);
  return rows;
}

std::vector<TcpRow> ReadUdpTable() {
  std::vector<TcpRow> rows;
  ReadTable("/proc/net/udp", false, rows);
  ReadTable("/proc/net/udp6", true, rows);
  return rows;
}

bool IsLoopbackAddress(const TcpRow& row, bool local) {
  const auto& a = Side(row, local);
  if (!row.ipv6) return a[0] == 127;
  static const uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(a.data(), kLoopback6, 16) == 0) return true;
  return std::memcmp(a.data(), kMappedPrefix, 12) == 0 && a[12] == 127;
}

bool IsUnspecifiedAddress(const TcpRow& row, bool local) {
  const auto& a = Side(row, local);
  const size_t n = row.ipv6 ? 16 : 4;
  for (size_t i = 0; i < n; ++i)
    if (a[i] != 0) return false;
  return true;
}

bool CanBindTcpPort(uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s == -1) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  const bool bound = ::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(s);
  return bound;
}

}  // namespace velo::platform
