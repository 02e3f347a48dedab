#include "platform/ProcessSnapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <unordered_map>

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

// Where /proc/<pid>/exe leads: empty for a process without one (a kernel
// thread, a zombie), nothing when it cannot be read (another account's
// process without the right to look).
std::optional<std::string> ExecutableLink(const std::string& folder) {
  char target[4096];
  const ssize_t length = ::readlink((folder + "/exe").c_str(), target, sizeof target);
  if (length >= 0) return std::string(target, static_cast<size_t>(length));
  if (errno == ENOENT) return std::string();
  return std::nullopt;
}

bool ReadEntry(const std::string& folder, ProcessEntry& entry) {
  std::string comm;
  if (!ReadStat(folder, &comm, &entry.parentProcessId)) return false;  // gone
  std::string cmdline;
  if (!ReadProcFile(folder + "/cmdline", cmdline)) return false;  // gone
  const std::string first = cmdline.substr(0, cmdline.find('\0'));
  if (!first.empty()) {
    const size_t slash = first.rfind('/');
    entry.exeFile = slash == std::string::npos ? first : first.substr(slash + 1);
  } else {
    entry.exeFile = comm;
  }
  return true;
}

// A process read once is taken again while it is the same process: its
// /proc entry keeps its inode number (a reused id gets a new one). Whether
// it still runs the same program is looked at again (its executable link,
// which an exec changes; a full read where the link cannot be read) at
// every snapshot while it is young, since a new process runs its parent's
// program until its exec, and then at most kRecheck apart. And while the
// kernel made and ended no task since the last listing, and no process of
// it is young, that listing is the snapshot, for at most kRecheck. Reading
// every process's files at each snapshot cost milliseconds, and the tray
// look-up takes snapshots every second while no tray runs.
using Clock = std::chrono::steady_clock;
constexpr Clock::duration kYoung = std::chrono::seconds(5);
constexpr Clock::duration kRecheck = std::chrono::seconds(10);

struct KnownProcess {
  ino_t folder = 0;
  std::optional<std::string> program;
  ProcessEntry entry;
  Clock::time_point firstSeen, checked;
};

struct Listing {
  std::unordered_map<pid_t, KnownProcess> processes;
  std::vector<ProcessEntry> entries;  // in ascending id order
  std::string census;                 // TaskCensus() before it was read
  Clock::time_point listed;
  Clock::time_point youngUntil;  // when its youngest process stops being young
};

std::mutex listingMutex;
Listing lastListing;  // guarded by listingMutex

// The kernel's count of tasks and the id it gave last, from /proc/loadavg
// ("0.20 0.18 0.12 1/80 11206": what follows the "/"): while both stay as
// they were, no process or thread was made or ended. Empty when unreadable.
std::string TaskCensus() {
  std::string text;
  if (!ReadProcFile("/proc/loadavg", text)) return {};
  const size_t slash = text.find('/');
  return slash == std::string::npos ? std::string() : text.substr(slash + 1);
}

// The process as it is now; false when it has ended. A young process is
// read whole every time: one read in the middle of its exec can find the
// new executable link beside the old name (the kernel changes the link
// before the name and the arguments), and the link alone would then keep
// the old name for good.
bool ReadKnown(const std::string& folder, pid_t pid, ino_t inode, Clock::time_point now, KnownProcess& known) {
  const std::optional<std::string> program = ExecutableLink(folder);
  const bool young = known.folder != inode || now - known.firstSeen < kYoung;
  const bool same = !young && program && known.program && *program == *known.program;
  known.checked = now;
  if (same) return true;
  ProcessEntry entry;
  entry.processId = pid;
  if (!ReadEntry(folder, entry)) return false;
  const bool renamed = known.folder != inode || entry.exeFile != known.entry.exeFile;
  known.folder = inode;
  known.program = program;
  known.entry = std::move(entry);
  if (renamed) known.firstSeen = now;
  return true;
}

}  // namespace

std::vector<ProcessEntry> SnapshotProcesses() {
  const Clock::time_point now = Clock::now();
  const std::string census = TaskCensus();
  std::lock_guard<std::mutex> lock(listingMutex);
  if (!census.empty() && census == lastListing.census && now >= lastListing.youngUntil &&
      now - lastListing.listed < kRecheck)
    return lastListing.entries;
  std::vector<ProcessEntry> entries;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return entries;
  std::unordered_map<pid_t, KnownProcess> seen;
  Clock::time_point youngUntil = now;
  while (const dirent* e = ::readdir(proc)) {
    if (!AllDigits(e->d_name)) continue;
    const auto pid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
    KnownProcess known;
    if (const auto found = lastListing.processes.find(pid); found != lastListing.processes.end())
      known = std::move(found->second);
    const bool settled = known.folder == e->d_ino && now - known.firstSeen >= kYoung && now - known.checked < kRecheck;
    if (!settled && !ReadKnown(std::string("/proc/") + e->d_name, pid, e->d_ino, now, known)) continue;  // gone
    youngUntil = std::max(youngUntil, known.firstSeen + kYoung);
    entries.push_back(known.entry);
    seen.emplace(pid, std::move(known));
  }
  ::closedir(proc);
  std::sort(entries.begin(), entries.end(),
            [](const ProcessEntry& a, const ProcessEntry& b) { return a.processId < b.processId; });
  lastListing.processes.swap(seen);
  lastListing.entries = entries;
  lastListing.census = census;
  lastListing.listed = now;
  lastListing.youngUntil = youngUntil;
  return entries;
}

}  // namespace velo::platform
