#include "platform/ProcessControl.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/TcpTable.h"
#include "platform/VeloRoot.h"

namespace velo::platform {

namespace {

std::mutex adoptedMutex;
std::set<pid_t> adopted;  // guarded by adoptedMutex

// Read with plain reads: a process that ends meanwhile fails the read
// (ESRCH), which a stream would turn into an exception.
std::string ReadProcFile(pid_t pid, const char* name, bool* opened = nullptr) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (opened != nullptr) *opened = fd >= 0;
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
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

std::vector<int> LoopbackListeningPorts(pid_t pid) {
  std::map<uint64_t, int> listening;  // socket inode -> port
  for (const TcpRow& row : ReadTcpTable())
    if (row.state == kTcpListen && row.inode != 0 && IsLoopbackAddress(row, true)) listening[row.inode] = row.localPort;
  std::vector<int> ports;
  if (listening.empty()) return ports;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(folder.c_str());
  if (fds == nullptr) return ports;
  char link[64];
  while (const dirent* entry = ::readdir(fds)) {
    const std::string path = folder + "/" + entry->d_name;
    const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
    if (n <= 0) continue;
    link[n] = '\0';
    unsigned long long inode = 0;
    if (std::sscanf(link, "socket:[%llu]", &inode) != 1) continue;
    const auto found = listening.find(inode);
    if (found != listening.end() && std::find(ports.begin(), ports.end(), found->second) == ports.end())
      ports.push_back(found->second);
  }
  ::closedir(fds);
  return ports;
}

bool IsProcessListeningOnLoopback(pid_t pid) { return !LoopbackListeningPorts(pid).empty(); }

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
    // Rounded up: a truncated remainder of 0.6 ms would read as nothing
    // left and end the wait before the time it was given.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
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

bool KillProcess(pid_t pid) { return pid > 0 && ::kill(pid, SIGKILL) == 0; }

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
  // A process whose environment cannot be opened (gone, or not ours to
  // read) cannot be told to be this root's. One that reads empty (really
  // empty, or ending: its memory is already gone) has no VELOTRA_ROOT, so
  // the default root.
  bool opened = false;
  const std::string environment = ReadProcFile(pid, "environ", &opened);
  if (!opened) return false;
  const std::optional<std::string> root = FindVariable(environment, "VELOTRA_ROOT");
  // The same default as VeloRoot(): an unset or empty value is the default.
  const std::string theirs = root && !root->empty() ? *root : std::string("/var/lib/velotra");
  std::error_code ec;
  const auto a = std::filesystem::weakly_canonical(theirs, ec);
  const auto b = std::filesystem::weakly_canonical(VeloRoot(), ec);
  return a == b;
}

}  // namespace velo::platform
