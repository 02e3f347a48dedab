/*
 * Opens real loopback sockets and checks that the TCP table lists them and that their inodes lead
 * back to the process and user holding them. The inode is the key that ties the parts together: a
 * test takes it from its own socket, then looks for the table row or the owning process with the
 * same number. Sockets must therefore stay open while they are looked up, except where a test
 * wants a vanished one.
 */
#include "platform/TcpTable.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <optional>
#include <string>

#include "platform/ProcessOwner.h"
#include "tests/platform/SocketTestSupport.h"

namespace vp = velo::platform;
using velo::test::ConnectTo;
using velo::test::ListenOnLoopback;
using velo::test::Socket;

namespace {

// The table is read afresh on each call and covers other programs' sockets too; the inode singles
// out the test's own row, which a port alone might not.
std::optional<vp::TcpRow> RowWithInode(uint64_t inode) {
  for (const auto& row : vp::ReadTcpTable())
    if (row.inode == inode) return row;
  return std::nullopt;
}

// Gives an empty string when the user id has no account entry.
std::string OwnUserName() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw ? pw->pw_name : "";
}

}  // namespace

TEST(TcpTable, ListsAListeningSocketWithItsPortStateAndInode) {
  Socket listener = ListenOnLoopback();
  const auto row = RowWithInode(listener.inode());
  ASSERT_TRUE(row.has_value());
  EXPECT_FALSE(row->ipv6);
  EXPECT_EQ(row->localPort, listener.port());
  // A listener has no peer, which the table shows as remote port 0.
  EXPECT_EQ(row->remotePort, 0);
  EXPECT_EQ(row->state, vp::kTcpListen);
  EXPECT_EQ(row->uid, ::geteuid());
  EXPECT_TRUE(vp::IsLoopbackAddress(*row, true));
  EXPECT_TRUE(vp::IsUnspecifiedAddress(*row, false));
}

TEST(TcpTable, ListsBothEndsOfAConnectedPair) {
  Socket listener = ListenOnLoopback();
  Socket client = ConnectTo(listener.port());
  Socket server;
  ::close(server.fd);
  server.fd = ::accept(listener.fd, nullptr, nullptr);
  ASSERT_NE(server.fd, -1);

  // Each end has a row of its own with its own inode, and the ports of the two rows mirror each
  // other.
  const auto clientRow = RowWithInode(client.inode());
  const auto serverRow = RowWithInode(server.inode());
  ASSERT_TRUE(clientRow && serverRow);
  EXPECT_EQ(clientRow->localPort, client.port());
  EXPECT_EQ(clientRow->remotePort, listener.port());
  EXPECT_EQ(serverRow->localPort, listener.port());
  EXPECT_EQ(serverRow->remotePort, client.port());
  EXPECT_EQ(clientRow->state, vp::kTcpEstablished);
  EXPECT_TRUE(vp::IsLoopbackAddress(*clientRow, true));
  EXPECT_TRUE(vp::IsLoopbackAddress(*clientRow, false));
}

TEST(TcpTable, ReadsIpv6LoopbackRows) {
  Socket s(AF_INET6);
  if (s.fd == -1) GTEST_SKIP() << "no IPv6 sockets here";
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // The zeroed port lets the kernel choose a free one. A machine without ::1 skips the test here
  // instead of failing it.
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) GTEST_SKIP() << "no ::1 here";
  ASSERT_EQ(::listen(s.fd, 1), 0);
  const auto row = RowWithInode(s.inode());
  ASSERT_TRUE(row.has_value());
  EXPECT_TRUE(row->ipv6);
  EXPECT_EQ(row->localPort, s.port());
  EXPECT_TRUE(vp::IsLoopbackAddress(*row, true));
}

TEST(ProcessOwner, FindsThisProcessAndItsUserForItsOwnSockets) {
  Socket listener = ListenOnLoopback();
  Socket client = ConnectTo(listener.port());
  // The connection is never accepted here; the kernel completes it from the listen backlog, so the
  // client socket is connected all the same.
  for (uint64_t inode : {listener.inode(), client.inode()}) {
    const auto pid = vp::FindSocketOwnerProcess(inode);
    ASSERT_TRUE(pid.has_value()) << inode;
    EXPECT_EQ(*pid, ::getpid());
    EXPECT_TRUE(vp::ProcessHoldsSocket(::getpid(), inode));
    // The parent (the test runner) holds none of this process's sockets.
    EXPECT_FALSE(vp::ProcessHoldsSocket(::getppid(), inode));
  }
  const auto uid = vp::ProcessUserId(::getpid());
  ASSERT_TRUE(uid.has_value());
  EXPECT_EQ(*uid, ::geteuid());

  std::string name;
  int error = 0;
  ASSERT_EQ(vp::LookupUserName(*uid, name, error), vp::UserLookup::kFound);
  EXPECT_EQ(name, OwnUserName());
}

TEST(ProcessOwner, UnknownSocketsProcessesAndUsersAreNotFound) {
  EXPECT_FALSE(vp::FindSocketOwnerProcess(0).has_value());
  // Inodes of closed sockets are not held by anyone.
  uint64_t gone;
  {
    Socket s = ListenOnLoopback();
    // Must be read inside the block, since the destructor closes the socket at its end.
    gone = s.inode();
  }
  EXPECT_FALSE(vp::FindSocketOwnerProcess(gone).has_value());
  EXPECT_FALSE(vp::ProcessHoldsSocket(::getpid(), gone));
  EXPECT_FALSE(vp::ProcessHoldsSocket(::getpid(), 0));
  EXPECT_FALSE(vp::ProcessHoldsSocket(-1, gone));
  EXPECT_FALSE(vp::ProcessUserId(-1).has_value());

  // Walks up from an arbitrary id to the first one without an account, so the test does not depend
  // on which users the machine has.
  uid_t unmapped = 54321;
  while (::getpwuid(unmapped) != nullptr) ++unmapped;
  std::string name;
  int error = 0;
  EXPECT_EQ(vp::LookupUserName(unmapped, name, error), vp::UserLookup::kNoSuchUser);
}

// A socket shared with a child is the lower process id's; once this process
// closes it, the child's, wherever among the child's descriptors it lies.
TEST(ProcessOwner, ASharedSocketIsTheLowestHoldersAndThenTheOnlyHoldersOwn) {
  Socket shared = ListenOnLoopback();
  const uint64_t inode = shared.inode();
  const int fd = shared.fd;
  // The child inherits the descriptor under the same number, so a plain int is enough to capture.
  velo::test::HoldingChild holder([fd] {
    // The socket sits far down the child's descriptors, after many others.
    for (int i = 0; i < 200; ++i) (void)!::dup(0);
    // After the move to 900 and the close, 900 is the child's only descriptor for the socket. If
    // the limit on open files does not allow 900, the child exits without its ready byte, the
    // constructor sets pid to -1 and the assertion below fails.
    if (::dup2(fd, 900) != 900) ::_exit(1);
    ::close(fd);
  });
  ASSERT_GT(holder.pid, 0);

  auto owner = vp::FindSocketOwnerProcess(inode);
  ASSERT_TRUE(owner.has_value());
  // Process ids can wrap around, so the child's may be the lower one; hence the minimum and not
  // simply this process's id.
  EXPECT_EQ(*owner, std::min(::getpid(), holder.pid));
  EXPECT_EQ(vp::SocketOwnerProcesses().at(inode), *owner);

  ::close(shared.fd);
  // The descriptor is already closed, and the destructor must not close that number again.
  shared.fd = -1;
  owner = vp::FindSocketOwnerProcess(inode);
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(*owner, holder.pid);
  EXPECT_EQ(vp::SocketOwnerProcesses().at(inode), holder.pid);
}

TEST(TcpPort, ABoundPortCannotBeBoundAgainAndAFreeOneCan) {
  uint16_t port;
  {
    Socket listener = ListenOnLoopback();
    port = listener.port();
    EXPECT_FALSE(vp::CanBindTcpPort(port));
  }
  // Closed without a connection: nothing lingers on the port.
  EXPECT_TRUE(vp::CanBindTcpPort(port));
}
