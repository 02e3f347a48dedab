#include "platform/ProcessControl.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include "platform/VeloRoot.h"

namespace velo::platform {

namespace {

std::mutex adoptedMutex;
std::set<pid_t> adopted;  // guarded by adoptedMutex

std::string ReadProcFile(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Collects the child when it is adopted and has ended.
void ReapIfAdopted(pid_t pid) {
  std::lock_guard<std::mutex> lock(adoptedMutex);
  if (adopted.count(pid) == 0) return;
  int status = 0;
  const pid_t got = ::waitpid(pid, &status, WNOHANG);
  if (got == pid || (got < 0 && errno == ECHILD)) adopted.erase(pid);
}

// The state letter of /proc/<pid>/stat ("R", "S", "Z"...); 0 when gone.
char ProcessState(pid_t pid) {
  const std::string stat = ReadProcFile(pid, "stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

}  // namespace

void AdoptChildProcess(pid_t pid) {
  std::lock_guard<std::mutex> lock(adoptedMutex);
  adopted.insert(pid);
}

void ReapAdoptedChildren() {
  std::lock_guard<std::mutex> lock(adoptedMutex);
  for (auto it = adopted.begin(); it != adopted.end();) {
    int status = 0;
    const pid_t got = ::waitpid(*it, &status, WNOHANG);
    it = (got == *it || (got < 0 && errno == ECHILD)) ? adopted.erase(it) : std::next(it);
  }
}

bool IsProcessRunning(pid_t pid) {
  if (pid <= 0) return false;
  ReapIfAdopted(pid);
  const char state = ProcessState(pid);
  return state != 0 && state != 'Z' && state != 'X' && state != 'x';
}

bool WaitProcessEnd(pid_t pid, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // A pidfd becomes readable the moment the process ends; where the kernel
  // has none, look again every few milliseconds.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0 && errno == ESRCH) return true;
  for (;;) {
    if (!IsProcessRunning(pid)) {
      if (fd >= 0) ::close(fd);
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    if (fd >= 0) {
      pollfd one{fd, POLLIN, 0};
      ::poll(&one, 1, static_cast<int>(left));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long>(left, 10)));
    }
  }
  if (fd >= 0) ::close(fd);
  return !IsProcessRunning(pid);
}

bool EndProcess(pid_t pid, int graceMs) {
  if (pid <= 0 || ::kill(pid, SIGTERM) != 0) return false;
  if (WaitProcessEnd(pid, graceMs)) return true;
  ::kill(pid, SIGKILL);
  WaitProcessEnd(pid, 1000);
  return true;
}

namespace {

// The value of `name` in a block of NUL-ended "NAME=value" entries.
std::optional<std::string> FindVariable(const std::string& environment, const std::string& name) {
  const std::string prefix = name + "=";
  size_t at = 0;
  while (at < environment.size()) {
    size_t end = environment.find('\0', at);
    if (end == std::string::npos) end = environment.size();
    if (environment.compare(at, prefix.size(), prefix) == 0)
      return environment.substr(at + prefix.size(), end - at - prefix.size());
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ProcessEnvironmentValue(pid_t pid, const std::string& name) {
  return FindVariable(ReadProcFile(pid, "environ"), name);
}

bool IsProcessOfThisRoot(pid_t pid) {
  const std::string environment = ReadProcFile(pid, "environ");
  // An empty environment is unreadable here (or really empty): the process
  // is not told apart.
  if (environment.empty()) return true;
  const std::optional<std::string> root = FindVariable(environment, "VELOTRA_ROOT");
  // The same default as VeloRoot(): an unset or empty value is the default.
  const std::string theirs = root && !root->empty() ? *root : std::string("/var/lib/velotra");
  std::error_code ec;
  const auto a = std::filesystem::weakly_canonical(theirs, ec);
  const auto b = std::filesystem::weakly_canonical(VeloRoot(), ec);
  return a == b;
}

}  // namespace velo::platform
