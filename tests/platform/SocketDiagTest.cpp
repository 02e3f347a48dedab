/*
 * Looks up TCP sockets by address and port and compares the inode found with that of a socket the
 * test opened itself. One test covers listeners, the other the two ends of an accepted loopback
 * connection. Ports are chosen by the kernel, so they are read back from the sockets before each
 * lookup.
 */
#include "platform/SocketDiag.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/platform/SocketTestSupport.h"

namespace vp = velo::platform;
using velo::test::ConnectTo;
using velo::test::ListenOnLoopback;
using velo::test::Socket;

TEST(SocketDiag, FindsAListenerByItsExactAddressWithItsInodeAndMaker) {
  Socket listener = ListenOnLoopback();
  const auto found = vp::FindListeningTcpSocket({"127.0.0.1", listener.port()});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->inode, listener.inode());
  EXPECT_EQ(found->uid, ::geteuid());
  // Another address of the same port, and a port nobody listens on.
  EXPECT_FALSE(vp::FindListeningTcpSocket({"127.0.0.2", listener.port()}).has_value());
  EXPECT_FALSE(vp::FindListeningTcpSocket({"0.0.0.0", listener.port()}).has_value());
  // Text that is no address gives an empty result.
  EXPECT_FALSE(vp::FindListeningTcpSocket({"no address", listener.port()}).has_value());
  // The port comes from getsockname, which needs the open descriptor, so it is saved before the
  // close.
  const uint16_t port = listener.port();
  ::close(listener.fd);
  // Keeps the destructor from closing the same descriptor number a second time.
  listener.fd = -1;
  EXPECT_FALSE(vp::FindListeningTcpSocket({"127.0.0.1", port}).has_value());
}

TEST(SocketDiag, FindsEachEndOfAConnectionByAllFourFieldsAndNeverTheListener) {
  Socket listener = ListenOnLoopback();
  Socket client = ConnectTo(listener.port());
  Socket server;
  ::close(server.fd);
  // The default constructor had opened a socket of its own; with that closed, the accepted
  // descriptor takes its place and is closed by the destructor.
  server.fd = ::accept(listener.fd, nullptr, nullptr);
  ASSERT_NE(server.fd, -1);
  const vp::SocketEnd clientEnd{"127.0.0.1", client.port()};
  const vp::SocketEnd serverEnd{"127.0.0.1", listener.port()};
  const auto clientSocket = vp::FindConnectedTcpSocket(clientEnd, serverEnd);
  ASSERT_TRUE(clientSocket.has_value());
  EXPECT_EQ(clientSocket->inode, client.inode());
  // The first argument is the local end, the second the peer, so swapping them selects the other
  // socket of the pair.
  const auto serverSocket = vp::FindConnectedTcpSocket(serverEnd, clientEnd);
  ASSERT_TRUE(serverSocket.has_value());
  EXPECT_EQ(serverSocket->inode, server.inode());
  // A peer that is not this connection's: the kernel would answer with the
  // listener of the same address and port, which is no connection.
  EXPECT_FALSE(vp::FindConnectedTcpSocket(serverEnd, {"127.0.0.1", 1}).has_value());
  EXPECT_FALSE(vp::FindConnectedTcpSocket(clientEnd, {"127.0.0.2", listener.port()}).has_value());
}
