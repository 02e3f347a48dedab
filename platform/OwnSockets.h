#pragma once
// What this process's own sockets are: the ones it opens for the requests it
// sends (known by inode), and the addresses its local servers listen on.
//
// The service runs as root and sends requests to URLs that pages and servers
// name. Such a request must never reach the service's own local servers: there
// it would be served as root, the account that made its socket. Both halves
// are kept here, so that one slip does not open the other:
// - a client opens its sockets with OpenOwnSocket (or records one with
//   OwnSocketRecord) before it connects, and the local servers serve a
//   connection whose client socket IsOwnSocket as nobody's;
// - a client asks ReachesOwnListener of the very address it is about to
//   connect to (after name look-up and redirects), and does not connect
//   there.
//
// Every function is safe from any thread.
#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace velo::platform {

// socket(2) with close-on-exec, the new socket recorded as this process's own
// before anything can connect it. -1 with errno when it cannot be made.
int OpenOwnSocket(int family, int type, int protocol);
// Closes a socket of OpenOwnSocket; it stops being recorded only once closed,
// so that a connection the kernel still reports as held is never taken for
// someone else's. The result of close(2).
int CloseOwnSocket(int fd);

// Records a socket that another library opened (an Asio socket, say) as this
// process's own for the life of the object; the socket must be closed before
// the object goes. Records nothing for an invalid descriptor.
class OwnSocketRecord {
 public:
  OwnSocketRecord() = default;
  explicit OwnSocketRecord(int fd);
  ~OwnSocketRecord();
  OwnSocketRecord(const OwnSocketRecord&) = delete;
  OwnSocketRecord& operator=(const OwnSocketRecord&) = delete;
  // Records `fd` instead of what was recorded before.
  void Reset(int fd);

 private:
  uint64_t inode_ = 0;
};

// Whether the socket of that inode is one this process opened as its own and
// has not closed.
bool IsOwnSocket(uint64_t inode);

// A local server's listening address (numeric IPv4 or IPv6 text, "0.0.0.0" or
// "::" for every address) and port, from bind until it closes. Each Add is
// matched by one Remove.
void AddOwnListener(const std::string& address, uint16_t port);
void RemoveOwnListener(const std::string& address, uint16_t port);

// AddOwnListener for the life of the object, or until Clear.
class OwnListenerRecord {
 public:
  OwnListenerRecord() = default;
  ~OwnListenerRecord() { Clear(); }
  OwnListenerRecord(const OwnListenerRecord&) = delete;
  OwnListenerRecord& operator=(const OwnListenerRecord&) = delete;
  void Set(const std::string& address, uint16_t port) {
    Clear();
    AddOwnListener(address, port);
    address_ = address;
    port_ = port;
  }
  void Clear() {
    if (port_ != 0) RemoveOwnListener(address_, port_);
    port_ = 0;
  }

 private:
  std::string address_;
  uint16_t port_ = 0;
};

// Whether a connection to that address would reach one of this process's
// listeners: the same port, and the same address once an IPv4 address in
// IPv6 form is read as IPv4 and an unspecified address as the loopback one it
// connects to (a wildcard listener is reached at every address of this
// machine).
bool ReachesOwnListener(const sockaddr* address, socklen_t length);
// The same for a numeric address text and port.
bool ReachesOwnListener(const std::string& address, uint16_t port);

// The same for every address the host of an http URL
// ("scheme://host[:port]/...", the port 80 or 443 by its scheme when none is
// given) resolves to; true too when the URL cannot be read or its host not
// be resolved, for a URL that nothing should be sent to then.
bool UrlReachesOwnListener(const std::string& url);

// The text a refused connection gives: "<address>:<port> is a local server
// of this agent".
std::string OwnListenerRefusal(const sockaddr* address, socklen_t length);

}  // namespace velo::platform
