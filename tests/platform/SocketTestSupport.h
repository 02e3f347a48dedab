#pragma once
// Sockets of the platform tests: closed on scope exit, with their inode and
// port, and the loopback listener and connection the tests open.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>

namespace velo::test {

// A socket closed on scope exit.
struct Socket {
  int fd = -1;
  explicit Socket(int domain = AF_INET, int type = SOCK_STREAM) : fd(::socket(domain, type | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd != -1) ::close(fd);
  }
  Socket(Socket&& o) noexcept : fd(o.fd) { o.fd = -1; }
  uint64_t inode() const {
    struct stat st {};
    ::fstat(fd, &st);
    return st.st_ino;
  }
  uint16_t port() const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return a.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port)
                                  : ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  }
};

inline Socket ListenOnLoopback() {
  Socket s;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(s.fd, 4), 0);
  return s;
}

inline Socket ConnectTo(uint16_t port) {
  Socket s;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return s;
}

// A forked child that runs setUp (in the child: it inherits this process's
// descriptors), tells the parent it is done and waits until it is killed.
// The constructor returns when the child is set up; pid is -1 when the fork
// or the hand-shake failed. The child is killed and reaped on destruction.
struct HoldingChild {
  template <class SetUp>
  explicit HoldingChild(SetUp setUp) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      setUp();
      (void)!::write(ready[1], "x", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    if (pid > 0 && ::read(ready[0], &byte, 1) != 1) Stop();
    ::close(ready[0]);
  }
  ~HoldingChild() { Stop(); }
  HoldingChild(const HoldingChild&) = delete;
  HoldingChild& operator=(const HoldingChild&) = delete;

  void Stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }

  pid_t pid = -1;
};

}  // namespace velo::test
