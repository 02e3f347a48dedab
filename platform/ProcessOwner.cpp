#include "platform/ProcessOwner.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace velo::platform {

namespace {

bool IsNumber(const char* s) {
  if (*s == '\0') return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

std::vector<pid_t> ProcessIds() {
  std::vector<pid_t> ids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return ids;
  while (const dirent* e = ::readdir(proc))
    if (IsNumber(e->d_name)) ids.push_back(static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10)));
  ::closedir(proc);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The inode of a "socket:[<inode>]" link text; 0 for any other text.
uint64_t SocketInode(const char* link, size_t size) {
  static constexpr char kPrefix[] = "socket:[";
  constexpr size_t kPrefixSize = sizeof kPrefix - 1;
  if (size < kPrefixSize + 2 || std::memcmp(link, kPrefix, kPrefixSize) != 0 || link[size - 1] != ']') return 0;
  uint64_t inode = 0;
  for (size_t i = kPrefixSize; i + 1 < size; ++i) {
    if (link[i] < '0' || link[i] > '9') return 0;
    inode = inode * 10 + static_cast<uint64_t>(link[i] - '0');
  }
  return inode;
}

// Calls `found` with the inode of each socket the process holds, until it
// returns false. Nothing for a process that is gone or not ours to read.
// Each descriptor's link is read relative to the open descriptor folder, and
// a process whose first link is refused is left at once: the kernel decides
// that access once for the whole process (a listable folder of links that
// cannot be read), so its other links are refused as well. A look-up walks
// every process's descriptors, and those refused reads were about half its
// system calls.
template <typename Found>
void ForEachSocket(pid_t pid, Found found) {
  char folder[32];
  std::snprintf(folder, sizeof folder, "/proc/%d/fd", static_cast<int>(pid));
  const int folderFd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd < 0) return;
  DIR* fds = ::fdopendir(folderFd);
  if (fds == nullptr) {
    ::close(folderFd);
    return;
  }
  char link[64];
  while (const dirent* e = ::readdir(fds)) {
    if (!IsNumber(e->d_name)) continue;
    const ssize_t n = ::readlinkat(folderFd, e->d_name, link, sizeof link);
    if (n < 0 && (errno == EACCES || errno == EPERM)) break;
    if (n <= 0) continue;
    const uint64_t inode = SocketInode(link, static_cast<size_t>(n));
    if (inode != 0 && !found(inode)) break;
  }
  ::closedir(fds);
}

}  // namespace

std::optional<pid_t> FindSocketOwnerProcess(uint64_t socketInode) {
  if (socketInode == 0) return std::nullopt;
  for (pid_t pid : ProcessIds())
    if (ProcessHoldsSocket(pid, socketInode)) return pid;
  return std::nullopt;
}

bool ProcessHoldsSocket(pid_t pid, uint64_t socketInode) {
  if (socketInode == 0) return false;
  bool holds = false;
  ForEachSocket(pid, [&](uint64_t inode) {
    holds = inode == socketInode;
    return !holds;
  });
  return holds;
}

std::map<uint64_t, pid_t> SocketOwnerProcesses() {
  std::map<uint64_t, pid_t> owners;
  // Ascending ids, and the first holder kept: the lowest id owns the socket.
  for (pid_t pid : ProcessIds())
    ForEachSocket(pid, [&](uint64_t inode) {
      owners.emplace(inode, pid);
      return true;
    });
  return owners;
}

std::optional<uid_t> ProcessUserId(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream ids(line.substr(4));
    unsigned long real = 0, effective = 0;
    if (ids >> real >> effective) return static_cast<uid_t>(effective);
    return std::nullopt;
  }
  return std::nullopt;
}

UserLookup LookupUserName(uid_t uid, std::string& name, int& error) {
  gid_t gid = 0;
  return LookupUser(uid, name, gid, error);
}

UserLookup LookupUser(uid_t uid, std::string& name, gid_t& gid, int& error) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 1024);
  for (;;) {
    passwd entry{};
    passwd* result = nullptr;
    const int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // Some user databases answer an unknown id with one of these instead of
    // a null result.
    if (rc == ENOENT || rc == ESRCH) return UserLookup::kNoSuchUser;
    if (rc != 0) {
      error = rc;
      return UserLookup::kError;
    }
    if (result == nullptr) return UserLookup::kNoSuchUser;
    name = entry.pw_name;
    gid = entry.pw_gid;
    return UserLookup::kFound;
  }
}

}  // namespace velo::platform
