// The "netstat -ano" text the platform layer makes from /proc: Windows'
// column layout with the owner of every socket, for real sockets this test
// opens, and the layout of rows given by hand.
#include "platform/NetstatText.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ProcessOwner.h"
#include "tests/platform/SocketTestSupport.h"

namespace vp = velo::platform;
using velo::test::ConnectTo;
using velo::test::ListenOnLoopback;
using velo::test::Socket;

namespace {

// With the default port 0 the kernel picks a free port, which callers read back through port(). A
// failed bind is only recorded, so the socket is returned either way and the test goes on.
Socket Bound4(int type, uint16_t port = 0) {
  Socket s(AF_INET, type);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  return s;
}

// The text of the columns as Windows' netstat lays them out: protocol in 7,
// each address in 23, the state in 16, then the owner.
std::string Line(const std::string& proto, const std::string& local, const std::string& foreign,
                 const std::string& state, long pid) {
  // Text shorter than its column is filled up to the width; text that reaches or passes it gets a
  // single blank. "TCP" in 7 gains four blanks, while an address of exactly 23 characters takes 24
  // and shifts the rest of the line.
  auto pad = [](std::string text, size_t width) {
    text.append(text.size() < width ? width - text.size() : 1, ' ');
    return text;
  };
  return "  " + pad(proto, 7) + pad(local, 23) + pad(foreign, 23) + pad(state, 16) + std::to_string(pid);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // Blank lines are kept as empty strings, and the newline that ends the text adds no extra entry.
  // The line numbers used in the tests below rest on this.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Compares whole lines, so a wrong owner, state or number of blanks makes the search fail.
bool HasLine(const std::string& text, const std::string& line) {
  for (const std::string& l : Lines(text))
    if (l == line) return true;
  return false;
}

// The text may also list sockets of other programs on the machine, so this test looks for its own
// lines and never counts them.
TEST(NetstatText, RealSocketsWithTheirOwners) {
  const long me = ::getpid();
  // A listener that a child holds: its owner is the child, not this process.
  // The child is made first, so that it holds none of the sockets below.
  Socket held = ListenOnLoopback();
  // The port is read while this process still has the descriptor; after the close below it could
  // no longer be asked for.
  const std::string heldAt = "127.0.0.1:" + std::to_string(held.port());
  velo::test::HoldingChild holder([] {});
  const pid_t child = holder.pid;
  ASSERT_GT(child, 0);
  ::close(held.fd);  // only the child holds it now
  // The kernel hands out the lowest free descriptor number, so the next socket may get the one
  // just closed. With -1, held no longer refers to it.
  held.fd = -1;

  Socket listener = ListenOnLoopback();
  const std::string listenerAt = "127.0.0.1:" + std::to_string(listener.port());
  // An established pair: both ends are this process's.
  Socket client = ConnectTo(listener.port());
  Socket accepted;
  ::close(accepted.fd);
  // Takes the place of the descriptor that the default Socket opened, which was closed just
  // before. With both ends in this process, the pair gives two lines with the addresses swapped.
  accepted.fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted.fd, 0);
  const std::string clientAt = "127.0.0.1:" + std::to_string(client.port());

  Socket udp = Bound4(SOCK_DGRAM);
  const std::string udpAt = "127.0.0.1:" + std::to_string(udp.port());

  Socket listener6(AF_INET6, SOCK_STREAM);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_addr = in6addr_loopback;
  // A machine may have no IPv6 loopback address; the bind then fails and the IPv6 check is left
  // out instead of failing the test. The port is 0, so the kernel chooses it.
  const bool haveIpv6 = ::bind(listener6.fd, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0;
  if (haveIpv6) {
    ASSERT_EQ(::listen(listener6.fd, 4), 0);
  }

  // Taken once, while all the sockets above are open, so every check below reads the same text.
  const std::string text = vp::NetstatText();

  // rfind with position 0 can match only at the very start: it gives 0 when the text begins with
  // this heading and npos otherwise.
  EXPECT_EQ(text.rfind("\nActive Connections\n\n"
                       "  Proto  Local Address          Foreign Address        State           PID\n",
                       0),
            0u)
      << text;
  EXPECT_EQ(text.find('\r'), std::string::npos);
  for (const std::string& line : Lines(text)) {
    // back() on an empty string is undefined, and the heading contains blank lines.
    if (!line.empty()) {
      EXPECT_NE(line.back(), ' ') << "[" << line << "]";
    }
  }
  EXPECT_TRUE(HasLine(text, Line("TCP", listenerAt, "0.0.0.0:0", "LISTENING", me))) << text;
  EXPECT_TRUE(HasLine(text, Line("TCP", clientAt, listenerAt, "ESTABLISHED", me))) << text;
  EXPECT_TRUE(HasLine(text, Line("TCP", listenerAt, clientAt, "ESTABLISHED", me))) << text;
  // A UDP line has an empty state, yet its 16 blanks stay, so the owner remains in the last
  // column.
  EXPECT_TRUE(HasLine(text, Line("UDP", udpAt, "*:*", "", me))) << text;
  EXPECT_TRUE(HasLine(text, Line("TCP", heldAt, "0.0.0.0:0", "LISTENING", child))) << text;
  if (haveIpv6) {
    const std::string at6 = "[::1]:" + std::to_string(listener6.port());
    EXPECT_TRUE(HasLine(text, Line("TCP", at6, "[::]:0", "LISTENING", me))) << text;
  }
  // TCP first, then UDP.
  EXPECT_LT(text.find("  TCP "), text.find("  UDP "));
}

TEST(NetstatText, RowsStatesAndOwnersAsWindowsPrintsThem) {
  // Copies just the bytes given, 4 for IPv4 and 16 for IPv6, to the front of the address arrays.
  // The state numbers are those of the Linux kernel, such as 1 for established and 10 for
  // listening.
  auto row = [](bool ipv6, std::vector<uint8_t> local, uint16_t localPort, std::vector<uint8_t> remote,
                uint16_t remotePort, int state, uint64_t inode) {
    vp::TcpRow r;
    r.ipv6 = ipv6;
    std::copy(local.begin(), local.end(), r.localAddress.begin());
    std::copy(remote.begin(), remote.end(), r.remoteAddress.begin());
    r.localPort = localPort;
    r.remotePort = remotePort;
    r.state = state;
    r.inode = inode;
    return r;
  };
  const std::vector<uint8_t> any4{0, 0, 0, 0}, lan{192, 168, 10, 200}, far{10, 0, 0, 7};
  const std::vector<uint8_t> linkLocal{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
  const std::vector<vp::TcpRow> tcp = {
      row(false, any4, 5033, any4, 0, 10, 11),
      row(false, lan, 50123, far, 443, 1, 12),
      row(false, lan, 50124, far, 443, 6, 0),  // TIME_WAIT: no process holds it
      row(false, lan, 50125, far, 443, 8, 13),
      row(false, lan, 50126, far, 443, 2, 99),  // a holder this process cannot see
      row(true, linkLocal, 5033, linkLocal, 60000, 1, 11),
  };
  const std::vector<vp::TcpRow> udp = {row(false, any4, 4044, any4, 0, 7, 14)};
  // Inodes 0 and 99 are left out on purpose: a row whose inode has no entry prints owner 0. Inode
  // 11 stands in two rows, and both print 1234.
  const std::map<uint64_t, pid_t> owners = {{11, 1234}, {12, 77}, {13, 5}, {14, 880}};
  const std::vector<std::string> lines = Lines(vp::FormatNetstatText(tcp, udp, owners));
  // The four extra lines are a blank one, the title, another blank one and the column names, so
  // the first row is lines[4]. The assertion also keeps the indexes below within the vector.
  ASSERT_EQ(lines.size(), 4u + tcp.size() + udp.size());
  EXPECT_EQ(lines[4], "  TCP    0.0.0.0:5033           0.0.0.0:0              LISTENING       1234");
  EXPECT_EQ(lines[5], "  TCP    192.168.10.200:50123   10.0.0.7:443           ESTABLISHED     77");
  EXPECT_EQ(lines[6], "  TCP    192.168.10.200:50124   10.0.0.7:443           TIME_WAIT       0");
  EXPECT_EQ(lines[7], "  TCP    192.168.10.200:50125   10.0.0.7:443           CLOSE_WAIT      5");
  EXPECT_EQ(lines[8], "  TCP    192.168.10.200:50126   10.0.0.7:443           SYN_SENT        0");
  // An address wider than its column keeps one blank before the next.
  EXPECT_EQ(lines[9],
            "  TCP    [fe80::1234:5678:9abc:def0]:5033 [fe80::1234:5678:9abc:def0]:60000 ESTABLISHED     1234");
  // After "*:*" come 20 blanks to fill the address column and 16 for the empty state, 36 in all.
  EXPECT_EQ(lines[10], "  UDP    0.0.0.0:4044           *:*                                    880");

  // States 3 and 12 share one name, as the kernel has two states for a half-open incoming
  // connection.
  const struct {
    int state;
    const char* name;
  } states[] = {{1, "ESTABLISHED"}, {2, "SYN_SENT"},   {3, "SYN_RECEIVED"}, {4, "FIN_WAIT_1"},
                {5, "FIN_WAIT_2"},  {6, "TIME_WAIT"},  {7, "CLOSED"},       {8, "CLOSE_WAIT"},
                {9, "LAST_ACK"},    {10, "LISTENING"}, {11, "CLOSING"},     {12, "SYN_RECEIVED"}};
  for (const auto& s : states) EXPECT_STREQ(vp::NetstatStateName(s.state), s.name) << s.state;
}

TEST(SocketOwnerProcesses, OnePassNamesTheHolderOfEverySocket) {
  // Neither socket listens or is connected; being held open by this process is enough to be found.
  Socket a = Bound4(SOCK_STREAM);
  Socket b = Bound4(SOCK_DGRAM);
  const auto owners = vp::SocketOwnerProcesses();
  for (const Socket* s : {&a, &b}) {
    const auto found = owners.find(s->inode());
    ASSERT_NE(found, owners.end());
    EXPECT_EQ(found->second, ::getpid());
    // The lookup of a single inode must agree with the map made in one pass.
    EXPECT_EQ(vp::FindSocketOwnerProcess(s->inode()), ::getpid());
  }
}

}  // namespace
