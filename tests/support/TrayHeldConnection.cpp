/*
 * Sends one request over a TCP connection that a child process opened and keeps open while it runs
 * the tray program. The child connects to loopback, passes a duplicate of the socket back over a
 * socket pair and then executes the program, so both processes hold the same connection. The
 * parent writes only after /proc shows the child running that program, then reads one reply and
 * kills the child. The waits for the socket, for the program and for the reply are each limited by
 * kBound.
 */
#include "tests/support/TrayHeldConnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/AccountProcess.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TrayProgram.h"
#include "testkit/PassDescriptor.h"

namespace velo::test {

namespace fs = std::filesystem;

namespace {

constexpr auto kBound = std::chrono::seconds(20);

// Receives one descriptor passed on the socket; -1 when none came in time.
int ReceiveDescriptor(int channel) {
  pollfd ready{channel, POLLIN, 0};
  // A hang-up also ends this poll. The caller closes its own copy of the sending end first, so a
  // child that exits before sending does not use up the whole bound.
  if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())) != 1) return -1;
  return velo::testkit::ReceiveDescriptor(channel);
}

// Compares device and inode, not path text. Until the child's exec, its exe link still leads to
// the test program and the answer is false; a byte-for-byte copy elsewhere would not match either.
bool RunsProgram(pid_t pid, const fs::path& program) {
  struct stat running {}, installed {};
  return ::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &running) == 0 &&
         ::stat(program.c_str(), &installed) == 0 && running.st_dev == installed.st_dev &&
         running.st_ino == installed.st_ino;
}

// One reply: by its Content-Length when it names one, else up to the close.
std::string ReadReply(int fd) {
  std::string reply;
  // One deadline covers all the reads, so a peer that sends a few bytes at a time cannot stretch
  // the wait.
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  for (;;) {
    const size_t headerEnd = reply.find("\r\n\r\n");
    if (headerEnd != std::string::npos) {
      const size_t length = reply.find("Content-Length: ");
      // The name must stand before the blank line, so the same words in a body are not taken for
      // the header.
      if (length != std::string::npos && length < headerEnd) {
        const size_t size = std::stoul(reply.substr(length + 16));
        // With headerEnd at 60 and a length of 10, the reply is complete at 60 + 4 + 10 = 74
        // bytes.
        if (reply.size() >= headerEnd + 4 + size) return reply.substr(0, headerEnd + 4 + size);
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return reply;
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) != 1) return reply;
    char buffer[8192];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return reply;
    reply.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

std::string TrayHeldExchange(int port, const std::string& request, const std::string& account,
                             const fs::path& otherProgram) {
  std::optional<AccountIds> ids;
  if (!account.empty() && !(ids = AccountIdsOf(account))) return {};
  // The tray of another account makes its folders in the place of its
  // environment.
  AccountProcesses processes;
  const fs::path& place = processes.place();
  const fs::path state = place / "state";
  fs::create_directories(state);
  fs::permissions(state, fs::perms(01777));
  const fs::path script = place / "script.json";
  std::ofstream(script) << "{\"report\":false,\"portFile\":false,\"stateFolder\":\"" << state.string() << "\"}";
  fs::permissions(script, fs::perms(0644));
  processes.SetVariable("VELOTRAY_SCRIPT", script.string());

  const fs::path program = otherProgram.empty() ? TrayProgramPath() : otherProgram;
  const std::vector<std::string> args = {(place / "ports").string(), (place / "logs").string() + "/", "0", "0",
                                         account, "false", "false", "held-connection"};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  int channel[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) return {};
  // As the account, the child makes the connection and passes it to the
  // test; the tray program it then becomes inherits it.
  const pid_t pid = processes.Start(ids, program, args, [&] {
    // Unlike the socket pair, this socket is made without SOCK_CLOEXEC, so it stays open across
    // the exec.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(125);
    if (!velo::testkit::SendDescriptor(channel[1], fd)) ::_exit(124);
  });
  ::close(channel[1]);
  const int fd = pid < 0 ? -1 : ReceiveDescriptor(channel[0]);
  ::close(channel[0]);
  // Has to come before the kill below: kill with pid -1 would signal every process this one may
  // signal.
  if (pid < 0) return {};
  std::string reply;
  // The post goes once the child runs the tray program, as a tray's would.
  if (fd >= 0 && WaitUntil([&] { return RunsProgram(pid, program); }, kBound) &&
      ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size()))
    reply = ReadReply(fd);
  if (fd >= 0) ::close(fd);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return reply;
}

}  // namespace velo::test
