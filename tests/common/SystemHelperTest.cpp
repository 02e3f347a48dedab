/*
 * Tests the helpers that describe this machine (adapter addresses, free ports, the account behind
 * a TCP connection, file permissions) and two string functions. The adapter tests compare the
 * answers with what MachineInterfaces reads from the live system, so the expected values follow
 * the host. The connection tests make real loopback connections in a fixed order: listen, connect,
 * accept, then ask for the owner with the client's end first. Those that need a second account
 * fork a child that gives up root, and they skip when not run as root.
 */
#include "common/SystemHelper.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <filesystem>
#include <map>
#include <sstream>

#include "common/StringConvert.h"
#include "platform/OwnSockets.h"
#include "testkit/PassDescriptor.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// Owns one descriptor and closes it at scope end; -1 means none is held. The move constructor
// rules out copying, so two objects cannot close the same descriptor.
struct Socket {
  int fd = -1;
  Socket() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  explicit Socket(int adopt) : fd(adopt) {}
  ~Socket() {
    if (fd != -1) ::close(fd);
  }
  // The source is set to -1 so that its destructor closes nothing. Otherwise the number would be
  // closed twice, the second time perhaps after it had been reused.
  Socket(Socket&& o) noexcept : fd(o.fd) { o.fd = -1; }
  // Asks the kernel for the bound port, which is how a test learns the number after binding to 0
  // or after connect chose one. If the call fails, the zeroed address gives 0.
  int port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
};

// Address and port are stored in network byte order. Port 0 makes a later bind choose a free port.
sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// Binds to port 0, so no fixed number can clash with another program. The backlog lets a connect
// finish before accept is called, which the tests that do both in one thread depend on.
Socket Listener() {
  Socket s;
  sockaddr_in a = Loopback(0);
  EXPECT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(s.fd, 4), 0);
  return s;
}

// Goes by the effective user; the result is empty when that uid has no passwd entry.
std::wstring OwnUserName() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw ? Utf8ToWide(pw->pw_name) : L"";
}

// Independent view of the machine: first IPv4 address, mask and link-layer
// address per non-loopback interface from getifaddrs, default gateways from
// the ip program.
struct Interface {
  std::string address, mask, gateway = "0.0.0.0";
  std::wstring mac = L"00:00:00:00:00:00";
};
// The vector keeps the order of getifaddrs, because the first qualifying interface decides the
// expected single address and MAC. The map only finds an interface's place in the vector.
std::vector<std::pair<std::string, Interface>> MachineInterfaces() {
  std::vector<std::pair<std::string, Interface>> out;
  std::map<std::string, size_t> index;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface without an address has a null ifa_addr, so this test must come before sa_family
    // is read.
    if ((a->ifa_flags & IFF_LOOPBACK) || !a->ifa_addr) continue;
    std::string name = a->ifa_name;
    // An alias label such as eth0:1 is folded into eth0. Without a colon, find gives npos and
    // substr keeps the whole name.
    name = name.substr(0, name.find(':'));
    if (!index.count(name)) {
      index[name] = out.size();
      out.push_back({name, {}});
    }
    // Looked up after the push_back above, which may move the elements and would leave an older
    // reference dangling.
    Interface& i = out[index[name]].second;
    if (a->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      unsigned char m[6] = {};
      // The length is capped at 6 so that a longer hardware address cannot overrun m; a shorter
      // one leaves zeros at the end.
      std::memcpy(m, ll->sll_addr, std::min<size_t>(6, ll->sll_halen));
      // Six pairs of digits and five colons make 17 characters, plus the terminator.
      wchar_t text[18];
      std::swprintf(text, 18, L"%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
      i.mac = text;
    } else if (a->ifa_addr->sa_family == AF_INET && i.address.empty()) {
      // Only the first IPv4 entry gets here, and address and mask are taken from that same entry,
      // so they belong together.
      char t[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, t, sizeof t);
      i.address = t;
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr, t, sizeof t);
      i.mask = t;
    }
  }
  ::freeifaddrs(list);
  const auto ip = velo::test::RunProcess("/usr/sbin/ip", {"-4", "route", "show", "default"});
  std::map<std::string, std::pair<long, std::string>> best;
  std::istringstream lines(ip.exitCode == 0 ? ip.output : "");
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string w, via, dev;
    long metric = 0;
    while (words >> w) {
      if (w == "via") words >> via;
      else if (w == "dev") words >> dev;
      else if (w == "metric") words >> metric;
    }
    // A default route may name only a device, as on a point-to-point link, and then has no gateway
    // to record.
    if (via.empty() || dev.empty()) continue;
    // The lowest metric wins for each device; on a tie the route listed first stays.
    if (!best.count(dev) || metric < best[dev].first) best[dev] = {metric, via};
  }
  for (auto& [name, i] : out) {
    // Interfaces without IPv4 stay in the list with zero addresses, which the tests below read as
    // not configured.
    if (i.address.empty()) i.address = i.mask = "0.0.0.0";
    if (best.count(name)) i.gateway = best[name].second;
  }
  return out;
}

bool OnLocalSubnet(const Interface& i) {
  const uint32_t a = ::inet_addr(i.address.c_str()), m = ::inet_addr(i.mask.c_str()),
                 g = ::inet_addr(i.gateway.c_str());
  return (a & m) == (g & m) && (a & m) != 0 && (g & m) != 0;
}

}  // namespace

TEST(LocalSubnetRule, NeedsTheGatewayOnTheAdaptersSubnet) {
  struct Case { const char* address; const char* mask; const char* gateway; bool qualifies; } cases[] = {
      {"192.168.1.20", "255.255.255.0", "192.168.1.1", true},
      {"10.1.2.3", "255.0.0.0", "10.200.0.1", true},
      {"192.168.1.20", "255.255.255.0", "192.168.2.1", false},  // gateway elsewhere
      {"192.168.1.20", "255.255.255.0", "0.0.0.0", false},      // no gateway
      {"0.0.0.0", "0.0.0.0", "0.0.0.0", false},                 // not configured
      {"192.168.1.20", "0.0.0.0", "192.168.1.1", false},        // A & M is zero
      {"", "255.255.255.0", "192.168.1.1", false},              // no address text
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsLocalSubnetAdapter(c.address, c.mask, c.gateway), c.qualifies)
        << c.address << " " << c.mask << " " << c.gateway;
}

TEST(AdapterHelpers, GiveThisMachinesAddressesAndMacs) {
  const auto interfaces = MachineInterfaces();
  // The list must hold every qualifying address, while the single address and the MAC must both
  // come from the first qualifying interface. On a host where none qualifies, all three are
  // expected to be empty.
  std::set<std::wstring> expectedList;
  std::wstring expectedIp, expectedMac;
  for (const auto& [name, i] : interfaces) {
    if (!OnLocalSubnet(i)) continue;
    expectedList.insert(Utf8ToWide(i.address));
    if (expectedIp.empty()) {
      expectedIp = Utf8ToWide(i.address);
      expectedMac = i.mac;
    }
  }
  EXPECT_EQ(GetLocalIpAddressList(), expectedList);
  EXPECT_EQ(GetLocalIpAddress(), expectedIp);
  EXPECT_EQ(GetMacAddress(), expectedMac);
  // Lookup by address is not bound to the subnet rule: an interface with an address but no gateway
  // must still give its MAC.
  for (const auto& [name, i] : interfaces) {
    if (i.address != "0.0.0.0") {
      EXPECT_EQ(GetMacAddressByIp(Utf8ToWide(i.address)), i.mac) << name;
    }
  }
  EXPECT_EQ(GetMacAddressByIp(L"127.0.0.1"), L"");  // loopback is no adapter
  EXPECT_EQ(GetMacAddressByIp(L"203.0.113.254"), L"");
}

TEST(AdapterHelpers, MacTextIsSeventeenUpperCaseHexDigitsAndColons) {
  const auto interfaces = MachineInterfaces();
  for (const auto& [name, i] : interfaces) {
    if (i.address == "0.0.0.0") continue;
    const std::wstring mac = GetMacAddressByIp(Utf8ToWide(i.address));
    ASSERT_EQ(mac.size(), 17u) << name;
    // Counting from 0, the colons stand at 2, 5, 8, 11 and 14, the positions that leave 2 when
    // divided by 3.
    for (size_t k = 0; k < mac.size(); ++k) {
      if (k % 3 == 2)
        EXPECT_EQ(mac[k], L':') << name;
      else
        EXPECT_TRUE(std::iswdigit(mac[k]) || (mac[k] >= L'A' && mac[k] <= L'F')) << name;
    }
  }
}

// A network namespace of its own holds nothing but loopback: no adapter
// qualifies and nothing crashes.
TEST(AdapterHelpers, ALoopbackOnlyMachineGivesEmptyAnswers) {
  // The namespace is changed in a child, because unshare in the test process would take the
  // network away from the tests that follow. The child sends its verdict back as one byte.
  int result[2];
  ASSERT_EQ(::pipe(result), 0);
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    char answer = 's';  // skipped: no right to make a namespace
    if (::unshare(CLONE_NEWNET) == 0)
      answer = GetLocalIpAddress().empty() && GetMacAddress().empty() &&
                       GetLocalIpAddressList().empty() && GetMacAddressByIp(L"127.0.0.1").empty()
                   ? 'y'
                   : 'n';
    (void)!::write(result[1], &answer, 1);
    ::_exit(0);
  }
  ::close(result[1]);
  char answer = 0;
  // The parent has closed its own write end, so a child that dies early makes this read return 0
  // and fail instead of blocking.
  ASSERT_EQ(::read(result[0], &answer, 1), 1);
  ::close(result[0]);
  // The child is reaped before the skip below, so neither way out leaves a zombie.
  int status = 0;
  ::waitpid(child, &status, 0);
  if (answer == 's') GTEST_SKIP() << "cannot create a network namespace here";
  EXPECT_EQ(answer, 'y');
}

// 65536 is one past the highest port, -65535 would turn into 1 if cut to 16 bits, and 99999999999
// does not fit a 32-bit integer.
TEST(IsPortAvailable, RefusesTextsThatAreNoPort) {
  for (const char* text : {"65536", "80a", "", "-1", "-65535", " 80", "99999999999"})
    EXPECT_FALSE(IsPortAvailable(text)) << '"' << text << '"';
}

TEST(IsPortAvailable, SaysABoundPortIsTakenAndAFreeOneIsFree) {
  int port;
  {
    // The listener closes at the end of this block. It never had a connection, so no lingering TCP
    // state keeps the port busy for the second check.
    Socket held = Listener();
    port = held.port();
    EXPECT_FALSE(IsPortAvailable(std::to_string(port)));
  }
  EXPECT_TRUE(IsPortAvailable(std::to_string(port)));
}

// The fields run client address, client port, server address, server port; the server address is
// the one Listener binds.
ConnectionEnds EndsOf(const std::string& clientAddress, int clientPort, int serverPort) {
  return {clientAddress, clientPort, "127.0.0.1", serverPort};
}

// The peer of an accepted socket: its address text and port.
std::pair<std::string, int> PeerOf(int fd) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  return {text, ntohs(peer.sin_port)};
}

TEST(GetConnectionOwner, NamesThisProcessesUserForTheExactConnectionAndNobodyForAnyOther) {
  Socket listener = Listener();
  Socket client;
  sockaddr_in a = Loopback(listener.port());
  ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The accepted end stays open for the whole test, so the near misses below are asked while the
  // real connection still exists.
  Socket server(::accept(listener.fd, nullptr, nullptr));
  ASSERT_NE(server.fd, -1);
  const std::wstring me = OwnUserName();
  ASSERT_FALSE(me.empty());
  const PortOwner owner = GetConnectionOwner(EndsOf("127.0.0.1", client.port(), listener.port()));
  EXPECT_EQ(owner.userName, me);
  EXPECT_EQ(owner.account.Uid(), ::geteuid());
  EXPECT_NE(owner.socketInode, 0u);

  // The port is read before s is destroyed, so this is a number whose listener has already closed.
  const int unused = [] { Socket s = Listener(); return s.port(); }();
  struct Case { ConnectionEnds ends; const char* what; } cases[] = {
      {EndsOf("127.0.0.1", client.port(), unused), "right client port, wrong server port"},
      {EndsOf("127.0.0.2", client.port(), listener.port()), "another client address"},
      {{"127.0.0.1", client.port(), "127.0.0.2", listener.port()}, "another server address"},
      {EndsOf("127.0.0.1", listener.port(), 0), "a listener is no connection"},
      {EndsOf("127.0.0.1", unused, listener.port()), "nobody holds it"},
      {EndsOf("not an address", client.port(), listener.port()), "no address"},
      {EndsOf("127.0.0.1", 0, 0), "no ports"}, {EndsOf("127.0.0.1", -5, 1), "negative"},
      {EndsOf("127.0.0.1", 70000, listener.port()), "above 65535"},
  };
  for (const auto& c : cases) {
    const PortOwner none = GetConnectionOwner(c.ends);
    EXPECT_EQ(none.userName, L"") << c.what;
    EXPECT_TRUE(none.account.IsNobody()) << c.what;
  }
}

// A socket this process opened for a request of its own is nobody's at the
// other end, and nothing a program of this machine may do is done for it;
// the same process's other sockets are still its user's.
TEST(GetConnectionOwner, NamesNobodyForASocketThisProcessOpenedAsItsOwn) {
  Socket listener = Listener();
  // Opened with OpenOwnSocket instead of ::socket; this is the only difference from the plain
  // client at the end of the test.
  const int own = velo::platform::OpenOwnSocket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(own, 0);
  sockaddr_in a = Loopback(listener.port());
  ASSERT_EQ(::connect(own, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  // connect chose the local port, so it has to be read back before the owner can be asked for.
  ASSERT_EQ(::getsockname(own, reinterpret_cast<sockaddr*>(&local), &length), 0);
  Socket server(::accept(listener.fd, nullptr, nullptr));
  ASSERT_NE(server.fd, -1);
  const ConnectionEnds ends = EndsOf("127.0.0.1", ntohs(local.sin_port), listener.port());
  const PortOwner owner = GetConnectionOwner(ends);
  EXPECT_TRUE(owner.madeHere);
  EXPECT_EQ(owner.userName, L"");
  EXPECT_TRUE(owner.account.IsNobody());
  // Closed: no one holds it any more, and it is no one's either way.
  ASSERT_EQ(velo::platform::CloseOwnSocket(own), 0);
  // The same four fields are asked again: madeHere must go back to false once the socket is
  // closed.
  const PortOwner closed = GetConnectionOwner(ends);
  EXPECT_EQ(closed.userName, L"");
  EXPECT_FALSE(closed.madeHere);

  // A plain socket of the same process, to the same listener, must be credited to the user: the
  // answer depends on the socket, not on the process.
  Socket client;
  ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  Socket accepted(::accept(listener.fd, nullptr, nullptr));
  const PortOwner mine = GetConnectionOwner(EndsOf("127.0.0.1", client.port(), listener.port()));
  EXPECT_FALSE(mine.madeHere);
  EXPECT_EQ(mine.userName, OwnUserName());
}

// A child that becomes `uid` and runs `work` on a socket it made, holding it
// until the parent closes `release`; the parent accepts on the listener.
struct AccountClient {
  pid_t pid = -1;
  int release = -1;
  // The close must come before the wait. It ends the child's blocking read; waiting first would
  // hang, since the child exits only after that read returns.
  ~AccountClient() {
    if (release != -1) ::close(release);
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
  }
};

// ASSERT macros need a function that returns void, so the results go back through client. The
// child leaves by _exit in every branch, so it never returns into the test or flushes output
// buffers copied by fork. Exit code 2 means the account change failed, 3 that work failed.
template <class Work>
void StartClient(AccountClient& client, uid_t uid, gid_t gid, Work work) {
  int release[2];
  ASSERT_EQ(::pipe(release), 0);
  client.pid = ::fork();
  ASSERT_NE(client.pid, -1);
  if (client.pid == 0) {
    ::close(release[1]);
    // The groups must be changed before the user, because after setuid the child no longer has the
    // right to change them.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    // Created after setuid, so the kernel records the new account as the socket's owner.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (!work(s)) ::_exit(3);
    char b;
    (void)!::read(release[0], &b, 1);  // hold the connection until told
    ::_exit(0);
  }
  ::close(release[0]);
  // The child closed its copy of the write end, so this is the last one and closing it gives the
  // child end of file.
  client.release = release[1];
}

// The client's end of a page connection belongs to another process and
// account; the server's own accepted end shares the server's port. Only the
// exact connection answers, with the account that made the client's socket
// and its groups from the group database; an account-less owner is unknown.
TEST(GetConnectionOwner, NamesTheAccountThatMadeTheClientsSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a child's user needs root";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no account nobody";
  // Copied out at once: getpwnam and getpwuid may share static storage, so the search below can
  // overwrite the entry.
  const uid_t nobodyUid = nobody->pw_uid;
  const gid_t nobodyGid = nobody->pw_gid;
  const std::wstring nobodyName = Utf8ToWide(nobody->pw_name);
  // Climbs from this number until a uid has no passwd entry, since a fixed one might exist on some
  // host.
  uid_t unmapped = 54321;
  while (::getpwuid(unmapped) != nullptr) ++unmapped;

  struct Case { uid_t uid; std::wstring expected; } cases[] = {
      {nobodyUid, nobodyName},
      {unmapped, L""},
  };
  for (const auto& c : cases) {
    Socket listener = Listener();
    const int serverPort = listener.port();
    AccountClient client;
    StartClient(client, c.uid, c.uid == nobodyUid ? nobodyGid : c.uid, [&](int s) {
      sockaddr_in a = Loopback(serverPort);
      return ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    });
    Socket server(::accept(listener.fd, nullptr, nullptr));
    ASSERT_NE(server.fd, -1);
    // The child's socket cannot be read from here, so its address and port are taken from the
    // accepted end.
    const auto [address, port] = PeerOf(server.fd);
    const PortOwner owner = GetConnectionOwner(EndsOf(address, port, serverPort));
    EXPECT_EQ(owner.userName, c.expected) << c.uid;
    if (c.expected.empty()) {
      EXPECT_TRUE(owner.account.IsNobody());
    } else {
      EXPECT_EQ(owner.account.Uid(), nobodyUid);
      EXPECT_EQ(owner.account.Gid(), nobodyGid);
      // The child dropped its supplementary groups, yet its primary group must still be listed.
      EXPECT_NE(std::find(owner.account.Groups().begin(), owner.account.Groups().end(), nobodyGid),
                owner.account.Groups().end());
    }
  }
}

// Another account binds 127.0.0.X to the server's own port (or to another
// client's port) and connects: the row with the same two port numbers that
// comes first is then the server's own accepted socket (or the other
// client's). The exact four fields name the account that connected.
TEST(GetConnectionOwner, ABorrowedPortNumberPassesForNoOtherAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a child's user needs root";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no account nobody";
  const uid_t nobodyUid = nobody->pw_uid;
  const gid_t nobodyGid = nobody->pw_gid;
  Socket listener = Listener();
  const int serverPort = listener.port();
  // A connection of this process (root), whose client port the other
  // account borrows too.
  Socket rootClient;
  sockaddr_in a = Loopback(serverPort);
  ASSERT_EQ(::connect(rootClient.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  Socket rootServer(::accept(listener.fd, nullptr, nullptr));
  ASSERT_NE(rootServer.fd, -1);
  for (const int borrowed : {serverPort, rootClient.port()}) {
    AccountClient client;
    StartClient(client, nobodyUid, nobodyGid, [&](int s) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = htonl(0x7F000003);  // 127.0.0.3
      local.sin_port = htons(static_cast<uint16_t>(borrowed));
      if (::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return false;
      sockaddr_in to = Loopback(serverPort);
      return ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    });
    Socket server(::accept(listener.fd, nullptr, nullptr));
    ASSERT_NE(server.fd, -1);
    const auto [address, port] = PeerOf(server.fd);
    // These two checks make sure the collision really exists before the owner is asked for.
    ASSERT_EQ(address, "127.0.0.3");
    ASSERT_EQ(port, borrowed);
    const PortOwner owner = GetConnectionOwner(EndsOf(address, port, serverPort));
    EXPECT_EQ(owner.account.Uid(), nobodyUid) << borrowed;
    EXPECT_EQ(owner.userName, Utf8ToWide(nobody->pw_name)) << borrowed;
  }
}

// A socket that an account made and then handed to a root process (as a
// set-user-ID program inherits it) is still that account's.
TEST(GetConnectionOwner, ASocketHandedToARootProcessStaysTheAccountsThatMadeIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a child's user needs root";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no account nobody";
  Socket listener = Listener();
  const int serverPort = listener.port();
  // A Unix domain socket can carry an open descriptor from one process to another.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    ::close(pair[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(2);
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = Loopback(serverPort);
    if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(3);
    ::_exit(velo::testkit::SendDescriptor(pair[1], s) ? 0 : 4);
  }
  ::close(pair[1]);
  const int held = velo::testkit::ReceiveDescriptor(pair[0]);
  ::close(pair[0]);
  ASSERT_NE(held, -1);
  Socket inherited(held);
  // The child's exit drops its own copy of the socket, so the wait must come before the owner is
  // asked for.
  int status = 0;
  ::waitpid(child, &status, 0);
  // Exit code 2 stands for the account change, 3 for the connect and 4 for passing the descriptor.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Only this root process holds the socket now.
  Socket server(::accept(listener.fd, nullptr, nullptr));
  ASSERT_NE(server.fd, -1);
  const auto [address, port] = PeerOf(server.fd);
  // The process that holds the socket is root, so nobody's uid can only come from the socket
  // itself.
  EXPECT_EQ(GetConnectionOwner(EndsOf(address, port, serverPort)).account.Uid(), nobody->pw_uid);
}

TEST(GrantServiceAccess, GivesTheTreeToTheServiceAlone) {
  velo::test::TempDir dir;
  fs::create_directories(dir / "data/sub");
  velo::test::WriteFile(dir / "data/sub/host.conf", "x");
  // The modes start wide open (0777 for directories, 0666 for the file), so the checks show
  // permissions being taken away whatever the umask was.
  fs::permissions(dir / "data", fs::perms::all);
  fs::permissions(dir / "data/sub", fs::perms::all);
  fs::permissions(dir / "data/sub/host.conf", fs::perms::all & ~fs::perms::owner_exec &
                                                  ~fs::perms::group_exec & ~fs::perms::others_exec);
  // The call must reach the nested directory and file: directories end at 0700, the file at 0600
  // without an execute bit.
  GrantServiceAccess((dir / "data").string(), true);
  EXPECT_EQ(fs::status(dir / "data").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir / "data/sub").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir / "data/sub/host.conf").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);

  // The last argument adds read access for the group, so the file goes from 0600 to 0640.
  GrantServiceAccess((dir / "data/sub/host.conf").string(), false, true);
  EXPECT_EQ(fs::status(dir / "data/sub/host.conf").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  GrantServiceAccess((dir / "missing").string(), true);  // silently nothing
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

// The values depend on the host, so only limits are checked; an empty brand text passes too.
TEST(MachineHelpers, MemoryAndProcessorAreReported) {
  EXPECT_GT(GetFreePhysicalMemory(), 0u);
  const std::string brand = GetCpuBrandString();
  EXPECT_EQ(brand.find('\0'), std::string::npos);
  EXPECT_LE(brand.size(), 48u);
}

TEST(InterleaveStrings, AlternatesBytesThenAppendsTheRest) {
  // "abc" and "12" give a, 1, b, 2 and then the leftover c. The NUL cases pass explicit lengths,
  // as a plain literal would end at the NUL, and "a1\0" is split from "2b" because \02 would be
  // read as a single escape.
  struct Case { std::string a, b, out; } cases[] = {
      {"abc", "12", "a1b2c"},
      {"", "xy", "xy"},
      {"xy", "", "xy"},
      {"ab", "12", "a1b2"},
      {"a", "1234", "a1234"},
      {"", "", ""},
      {"\xEA\xB0\x80", "z", "\xEAz\xB0\x80"},  // bytes, not characters
      {std::string("a\0b", 3), "12", std::string("a1\0" "2b", 5)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(InterleaveStrings(c.a, c.b), c.out) << '"' << c.a << "\" \"" << c.b << '"';
}

TEST(SplitStringW, CutsAtEverySeparator) {
  using V = std::vector<std::wstring>;
  // Each separator found adds one piece, so two commas give three empty texts and an empty text
  // gives one. A separator is matched whole: "::" leaves the single colon in "b:c" alone.
  struct Case { std::wstring text, sep; V out; } cases[] = {
      {L"a,b,", L",", {L"a", L"b", L""}},
      {L"", L",", {L""}},
      {L"abc", L",", {L"abc"}},
      {L",,", L",", {L"", L"", L""}},
      {L"a::b:c", L"::", {L"a", L"b:c"}},
      {L"한,글", L",", {L"한", L"글"}},
      {L"abc", L"", {L"abc"}},  // an empty separator must not loop forever
  };
  for (const auto& c : cases)
    EXPECT_EQ(SplitStringW(c.text, c.sep), c.out) << WideToUtf8(c.text) << " / " << WideToUtf8(c.sep);
}
