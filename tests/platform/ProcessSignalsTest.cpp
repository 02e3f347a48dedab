/*
 * Forks a child that calls IgnoreBrokenPipe and writes to a socket whose other end is closed. The
 * child answers by exit code: 0 for EPIPE, 2 without a socket pair, 3 for any other result.
 */
#include "platform/ProcessSignals.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

TEST(ProcessSignals, WritingToAClosedPeerFailsInsteadOfKilling) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    velo::platform::IgnoreBrokenPipe();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) ::_exit(2);
    ::close(fds[1]);
    const ssize_t n = ::write(fds[0], "x", 1);  // plain write: no MSG_NOSIGNAL
    ::_exit(n < 0 && errno == EPIPE ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
