#include "platform/ProcessSnapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace velo::platform {

namespace {

bool AllDigits(const char* text) {
  if (*text == '\0') return false;
  for (; *text; ++text)
    if (*text < '0' || *text > '9') return false;
  return true;
}

// Reads a small /proc file with plain descriptors. A process that ends while
// it is read makes the open or a read fail (ENOENT, ESRCH); that is an
// answer here, never an exception (file streams throw from a failed read
// inside their buffer, which is how the snapshot used to abort the service).
bool ReadProcFile(const std::string& path, std::string& bytes) {
  bytes.clear();
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd == -1 && errno == EINTR);
  if (fd == -1) return false;
  char buffer[4096];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
}

// "pid (comm) state ppid ...": the name may hold blanks and parentheses, so
// the fields after it are found from the last ")".
bool ReadStat(const std::string& folder, std::string* comm, pid_t* parent) {
  std::string stat;
  if (!ReadProcFile(folder + "/stat", stat)) return false;
  const size_t open = stat.find('(');
  const size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  *comm = stat.substr(open + 1, close - open - 1);
  // After ") ": the one-letter state, a blank, then the parent's id.
  const char* rest = stat.c_str() + close + 1;
  char* end = nullptr;
  while (*rest == ' ') ++rest;
  if (*rest == '\0') return false;
  ++rest;  // the state letter
  errno = 0;
  const long ppid = std::strtol(rest, &end, 10);
  if (end == rest || errno != 0) return false;
  *parent = static_cast<pid_t>(ppid);
  return true;
}

}  // namespace

std::vector<ProcessEntry> SnapshotProcesses() {
  std::vector<ProcessEntry> entries;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return entries;
  while (const dirent* e = ::readdir(proc)) {
    if (!AllDigits(e->d_name)) continue;
    const std::string folder = std::string("/proc/") + e->d_name;
    ProcessEntry entry;
    entry.processId = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
    std::string comm;
    if (!ReadStat(folder, &comm, &entry.parentProcessId)) continue;  // gone
    std::string cmdline;
    if (!ReadProcFile(folder + "/cmdline", cmdline)) continue;  // gone
    const std::string first = cmdline.substr(0, cmdline.find('\0'));
    if (!first.empty()) {
      const size_t slash = first.rfind('/');
      entry.exeFile = slash == std::string::npos ? first : first.substr(slash + 1);
    } else {
      entry.exeFile = comm;
    }
    entries.push_back(std::move(entry));
  }
  ::closedir(proc);
  std::sort(entries.begin(), entries.end(),
            [](const ProcessEntry& a, const ProcessEntry& b) { return a.processId < b.processId; });
  return entries;
}

}  // namespace velo::platform
