/*
 * Starts child programs for the watchdog tests, reads what they print through a pipe and kills
 * them in the end. Both classes get their process from Spawn and give it to KillAndReap in their
 * destructors. PortHolder reads up to the first line end in its constructor, takes the port from
 * that and closes the pipe; RunningProgram keeps the pipe open and gathers output as WaitForLine
 * asks for it.
 */
#include "tests/watchdog/WatchdogTestSupport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

#include "platform/ProcessControl.h"
#include "tests/support/TestSupport.h"

extern char** environ;

namespace fs = std::filesystem;

namespace velo::test {

namespace {

// Forks and execs with stdout and stderr on a new pipe; everything the child
// needs is made before the fork. Returns the read end.
int Spawn(const fs::path& program, const std::vector<std::string>& args, const std::optional<std::string>& root,
          pid_t* pid) {
  std::string path = program.string();
  std::vector<std::string> argStrings = args;
  std::vector<char*> argv{path.data()};
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  // With a new root the inherited entry is dropped, so the child sees one VELOTRA_ROOT; without
  // one the child inherits the test's.
  for (char** e = environ; *e != nullptr; ++e)
    if (!root || std::strncmp(*e, "VELOTRA_ROOT=", 13) != 0) envStrings.emplace_back(*e);
  if (root) envStrings.push_back("VELOTRA_ROOT=" + *root);
  std::vector<char*> envp;
  // Pointers are taken only now that envStrings is complete, since growing it could move the
  // strings.
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  int fds[2];
  // Close-on-exec keeps the pipe out of other programs; the copies made by dup2 lack the flag and
  // survive execve.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  *pid = ::fork();
  if (*pid < 0) throw std::runtime_error("fork failed");
  if (*pid == 0) {
    ::setpgid(0, 0);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  return fds[0];
}

// Reads what is there within the limit; false at the end of the output or
// when nothing came in time.
bool ReadSome(int fd, std::string& into, std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
  // An interrupted poll counts as progress: the caller comes back and the time left is worked out
  // anew.
  if (ready < 0 && errno == EINTR) return true;
  if (ready <= 0) return false;
  char buffer[4096];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n <= 0) return false;
  into.append(buffer, static_cast<size_t>(n));
  return true;
}

void KillAndReap(pid_t pid) {
  // kill with 0 or -1 would signal a whole group or every process it may reach.
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

fs::path PortHolderProgram() { return BinDir() / "port_holder"; }

PortHolder::PortHolder(const std::string& kind, unsigned port, const std::optional<std::string>& root,
                       const std::optional<fs::path>& program) {
  const int out = Spawn(program.value_or(PortHolderProgram()), {kind, std::to_string(port)}, root, &pid_);
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (text.find('\n') == std::string::npos && ReadSome(out, text, deadline)) {
  }
  ::close(out);
  // Text without a leading number, such as an error message or nothing at all, gives port 0.
  port_ = static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, 10));
}

PortHolder::~PortHolder() { KillAndReap(pid_); }

bool PortHolder::Running() const { return pid_ > 0 && velo::platform::IsProcessRunning(pid_); }

RunningProgram::RunningProgram(const fs::path& program, const std::vector<std::string>& args) {
  out_ = Spawn(program, args, std::nullopt, &pid_);
}

RunningProgram::~RunningProgram() {
  KillAndReap(pid_);
  if (out_ >= 0) ::close(out_);
}

// searched_ outlives the call: with "a\nb\nc" read, waiting for "b" leaves it at 4, so the next
// call starts at "c".
bool RunningProgram::WaitForLine(const std::string& part, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Only whole lines are looked at; a line half written is waited for.
    for (size_t end; (end = output_.find('\n', searched_)) != std::string::npos;) {
      const bool hit = output_.substr(searched_, end - searched_).find(part) != std::string::npos;
      searched_ = end + 1;
      if (hit) return true;
    }
    if (!ReadSome(out_, output_, deadline)) return false;
  }
}

}  // namespace velo::test
