#include "platform/NetstatText.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "platform/ProcessOwner.h"

namespace velo::platform {

namespace {

// Column widths of Windows' netstat: protocol, local and foreign address,
// state; the owner id ends the line.
constexpr size_t kProtoWidth = 7;
constexpr size_t kAddressWidth = 23;
constexpr size_t kStateWidth = 16;

constexpr char kHeader[] =
    "\nActive Connections\n\n"
    "  Proto  Local Address          Foreign Address        State           PID\n";

// The text padded to its column; a text as wide as the column or wider
// still gets one blank, so the columns never run together.
void AppendColumn(std::string& line, const std::string& text, size_t width) {
  line += text;
  line.append(text.size() < width ? width - text.size() : 1, ' ');
}

std::string Endpoint(const TcpRow& row, bool local) {
  const auto& address = local ? row.localAddress : row.remoteAddress;
  const uint16_t port = local ? row.localPort : row.remotePort;
  char text[INET6_ADDRSTRLEN] = {};
  if (row.ipv6) {
    ::inet_ntop(AF_INET6, address.data(), text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(port);
  }
  ::inet_ntop(AF_INET, address.data(), text, sizeof text);
  return std::string(text) + ":" + std::to_string(port);
}

void AppendLine(std::string& out, const TcpRow& row, bool udp, const std::map<uint64_t, pid_t>& owners) {
  std::string line = "  ";
  AppendColumn(line, udp ? "UDP" : "TCP", kProtoWidth);
  AppendColumn(line, Endpoint(row, true), kAddressWidth);
  // Windows names no foreign side or state for UDP, connected or not.
  AppendColumn(line, udp ? "*:*" : Endpoint(row, false), kAddressWidth);
  AppendColumn(line, udp ? "" : NetstatStateName(row.state), kStateWidth);
  const auto owner = row.inode != 0 ? owners.find(row.inode) : owners.end();
  line += std::to_string(owner != owners.end() ? owner->second : 0);
  out += line;
  out += '\n';
}

}  // namespace

const char* NetstatStateName(int state) {
  switch (state) {
    case 1: return "ESTABLISHED";
    case 2: return "SYN_SENT";
    case 3: return "SYN_RECEIVED";
    case 4: return "FIN_WAIT_1";
    case 5: return "FIN_WAIT_2";
    case 6: return "TIME_WAIT";
    case 8: return "CLOSE_WAIT";
    case 9: return "LAST_ACK";
    case 10: return "LISTENING";
    case 11: return "CLOSING";
    case 12: return "SYN_RECEIVED";  // a request socket, not yet accepted
    default: return "CLOSED";
  }
}

std::string FormatNetstatText(const std::vector<TcpRow>& tcp, const std::vector<TcpRow>& udp,
                              const std::map<uint64_t, pid_t>& owners) {
  std::string out = kHeader;
  for (const TcpRow& row : tcp) AppendLine(out, row, false, owners);
  for (const TcpRow& row : udp) AppendLine(out, row, true, owners);
  return out;
}

std::string NetstatText() {
  // The tables first: a socket opened after the pass over the descriptors
  // would otherwise show owner 0 although a process holds it.
  const std::vector<TcpRow> tcp = ReadTcpTable();
  const std::vector<TcpRow> udp = ReadUdpTable();
  return FormatNetstatText(tcp, udp, SocketOwnerProcesses());
}

}  // namespace velo::platform
