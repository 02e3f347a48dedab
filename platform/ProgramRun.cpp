#include "platform/ProgramRun.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/ProcessControl.h"

extern char** environ;

namespace velo::platform {

namespace {

DWORD ErrorFromExecErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR: return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    default: return ERROR_FILE_NOT_FOUND;
  }
}

// Forks and executes argv[0] with argv; the child starts a session of its
// own when newSession is set. Returns once the exec has succeeded or failed:
// ERROR_SUCCESS with *child set, or the exec's error (the failed child is
// collected).
DWORD ForkAndExec(const std::vector<std::string>& argv, bool newSession, pid_t* child) {
  *child = -1;
  if (argv.empty() || argv[0].empty()) return ERROR_INVALID_PARAMETER;
  // Everything the child needs is made before fork: after it, only
  // async-signal-safe calls.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return ERROR_NOT_ENOUGH_MEMORY;
  std::fflush(nullptr);
  const pid_t forked = ::fork();
  if (forked == 0) {
    ::close(report[0]);
    ResetChildBeforeExec(report[1]);
    int error = 0;
    if (newSession && ::setsid() < 0) error = errno;
    if (error == 0) {
      ::execve(args[0], args.data(), environ);
      error = errno;
    }
    (void)!::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(report[1]);
  if (forked < 0) {
    ::close(report[0]);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  // The report pipe closes at the exec (close-on-exec) or carries the errno
  // of the step that failed.
  int execError = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &execError, sizeof execError);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof execError)) {
    while (::waitpid(forked, nullptr, 0) < 0 && errno == EINTR) {
    }
    return ErrorFromExecErrno(execError);
  }
  *child = forked;
  return ERROR_SUCCESS;
}

}  // namespace

DWORD RunProgramAndWait(const std::vector<std::string>& argv, int* exitCode) {
  if (exitCode != nullptr) *exitCode = -1;
  pid_t child = -1;
  if (const DWORD started = ForkAndExec(argv, false, &child); started != ERROR_SUCCESS) return started;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return ERROR_NOT_ENOUGH_MEMORY;
  }
  if (exitCode != nullptr) {
    if (WIFEXITED(status))
      *exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
      *exitCode = -WTERMSIG(status);
  }
  return ERROR_SUCCESS;
}

DWORD StartProgram(const std::vector<std::string>& argv, pid_t* pid) {
  if (pid != nullptr) *pid = 0;
  pid_t child = -1;
  if (const DWORD started = ForkAndExec(argv, true, &child); started != ERROR_SUCCESS) return started;
  AdoptChildProcess(child);
  if (pid != nullptr) *pid = child;
  return ERROR_SUCCESS;
}

void ResetChildBeforeExec(int keepFd) { ResetChildBeforeExec(keepFd, -1); }

void ResetChildBeforeExec(int keepFd, int alsoKeepFd) {
  // Every descriptor from 3 up is closed but the ones kept, in ascending
  // order.
  int kept[2] = {keepFd, alsoKeepFd};
  if (kept[0] > kept[1]) {
    const int swap = kept[0];
    kept[0] = kept[1];
    kept[1] = swap;
  }
  unsigned from = 3;
  for (const int fd : kept) {
    if (fd < static_cast<int>(from)) continue;
    if (static_cast<unsigned>(fd) > from) ::close_range(from, static_cast<unsigned>(fd) - 1, 0);
    from = static_cast<unsigned>(fd) + 1;
  }
  ::close_range(from, ~0U, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace velo::platform
