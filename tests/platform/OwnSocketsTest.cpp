#include "platform/OwnSockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/platform/SocketTestSupport.h"

namespace vp = velo::platform;

namespace {

uint64_t InodeOf(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 ? info.st_ino : 0;
}

sockaddr_in6 V6(const char* text, uint16_t port) {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  EXPECT_EQ(::inet_pton(AF_INET6, text, &address.sin6_addr), 1) << text;
  return address;
}

sockaddr_in V4(const char* text, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  EXPECT_EQ(::inet_pton(AF_INET, text, &address.sin_addr), 1) << text;
  return address;
}

}  // namespace

// A socket is the process's own from before its connect until after its
// close, and one recorded from another library only while the record lives.
TEST(OwnSockets, ASocketIsOwnFromItsOpeningUntilAfterItsClose) {
  const int fd = vp::OpenOwnSocket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "a child must not inherit the service's socket";
  const uint64_t inode = InodeOf(fd);
  EXPECT_TRUE(vp::IsOwnSocket(inode));
  EXPECT_EQ(vp::CloseOwnSocket(fd), 0);
  EXPECT_FALSE(vp::IsOwnSocket(inode));
  EXPECT_FALSE(vp::IsOwnSocket(0));

  velo::test::Socket other;
  const uint64_t otherInode = other.inode();
  EXPECT_FALSE(vp::IsOwnSocket(otherInode));
  {
    vp::OwnSocketRecord record(other.fd);
    EXPECT_TRUE(vp::IsOwnSocket(otherInode));
    velo::test::Socket next;
    record.Reset(next.fd);
    EXPECT_FALSE(vp::IsOwnSocket(otherInode));
    EXPECT_TRUE(vp::IsOwnSocket(next.inode()));
  }
  EXPECT_FALSE(vp::IsOwnSocket(otherInode));
}

// What reaches a listener of this process: the address it was bound to in
// every form that connects there, never another address or port.
TEST(OwnSockets, AListenerIsReachedAtItsAddressInEveryFormThatConnectsThere) {
  constexpr uint16_t kPort = 41001;
  vp::OwnListenerRecord loopback;
  loopback.Set("127.0.0.1", kPort);
  vp::OwnListenerRecord lan;
  lan.Set("192.0.2.7", kPort);
  struct Case {
    const char* address;
    bool v6;
    uint16_t port;
    bool reaches;
  } cases[] = {
      {"127.0.0.1", false, kPort, true},
      {"0.0.0.0", false, kPort, true},  // connects to the loopback address
      {"::ffff:127.0.0.1", true, kPort, true},
      {"::ffff:0.0.0.0", true, kPort, true},
      {"192.0.2.7", false, kPort, true},
      {"::ffff:192.0.2.7", true, kPort, true},
      {"127.0.0.2", false, kPort, false},  // another address of the loopback net: not bound there
      {"127.0.0.1", false, kPort + 1, false},
      {"::1", true, kPort, false},  // an IPv4 listener is not reached over IPv6 loopback
      {"::", true, kPort, false},
      {"192.0.2.8", false, kPort, false},
  };
  for (const Case& c : cases) {
    if (c.v6) {
      const sockaddr_in6 address = V6(c.address, c.port);
      EXPECT_EQ(vp::ReachesOwnListener(reinterpret_cast<const sockaddr*>(&address), sizeof address), c.reaches)
          << c.address << " " << c.port;
    } else {
      const sockaddr_in address = V4(c.address, c.port);
      EXPECT_EQ(vp::ReachesOwnListener(reinterpret_cast<const sockaddr*>(&address), sizeof address), c.reaches)
          << c.address << " " << c.port;
    }
    EXPECT_EQ(vp::ReachesOwnListener(c.address, c.port), c.reaches) << c.address << " " << c.port;
  }
  const sockaddr_in refused = V4("0.0.0.0", kPort);
  EXPECT_EQ(vp::OwnListenerRefusal(reinterpret_cast<const sockaddr*>(&refused), sizeof refused),
            "0.0.0.0:41001 is a local server of this agent");

  // URLs: by address, by name, with the scheme's port; unreadable ones are
  // never sent to.
  EXPECT_TRUE(vp::UrlReachesOwnListener("http://127.0.0.1:41001/webpage"));
  EXPECT_TRUE(vp::UrlReachesOwnListener("http://user@localhost:41001/x?y"));
  EXPECT_TRUE(vp::UrlReachesOwnListener("http://[::ffff:127.0.0.1]:41001/"));
  EXPECT_FALSE(vp::UrlReachesOwnListener("http://127.0.0.1:41002/webpage"));
  EXPECT_FALSE(vp::UrlReachesOwnListener("http://127.0.0.1/"));
  EXPECT_TRUE(vp::UrlReachesOwnListener("no url"));
  EXPECT_TRUE(vp::UrlReachesOwnListener("http://[::1/"));

  // Gone with the listener.
  loopback.Clear();
  EXPECT_FALSE(vp::ReachesOwnListener("127.0.0.1", kPort));
  EXPECT_TRUE(vp::ReachesOwnListener("192.0.2.7", kPort));
}

// A listener on every address is reached at every address of this machine,
// and only there.
TEST(OwnSockets, AWildcardListenerIsReachedAtEveryAddressOfThisMachine) {
  constexpr uint16_t kPort = 41003;
  vp::OwnListenerRecord any;
  any.Set("0.0.0.0", kPort);
  EXPECT_TRUE(vp::ReachesOwnListener("127.0.0.1", kPort));
  EXPECT_TRUE(vp::ReachesOwnListener("127.0.0.9", kPort));
  EXPECT_FALSE(vp::ReachesOwnListener("192.0.2.9", kPort));
  EXPECT_FALSE(vp::ReachesOwnListener("127.0.0.1", kPort + 1));
}
