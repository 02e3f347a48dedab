#include "platform/FileAccount.h"

#include "platform/NamedPathStatus.h"
#include "platform/NoFollowFile.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace velo::platform {

namespace {

const std::vector<gid_t>& NoGroups() {
  static const std::vector<gid_t> none;
  return none;
}

// The second number of a "Uid:" or "Gid:" line (real, effective, saved,
// file system): the effective id, which the process's access checks use.
std::optional<unsigned long> EffectiveId(const std::string& rest) {
  std::istringstream ids(rest);
  unsigned long real = 0, effective = 0;
  if (ids >> real >> effective) return effective;
  return std::nullopt;
}

// The raw system calls: each changes the calling thread only.
long SetFsUid(long uid) { return ::syscall(SYS_setfsuid, uid); }
long SetFsGid(long gid) { return ::syscall(SYS_setfsgid, gid); }
long SetThreadGroups(const std::vector<gid_t>& groups) {
  return ::syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data());
}

}  // namespace

// ---- the account ----

FileAccount FileAccount::Nobody() {
  FileAccount account;
  account.kind_ = Kind::kNobody;
  return account;
}

FileAccount FileAccount::User(uid_t uid, gid_t gid, std::vector<gid_t> groups) {
  FileAccount account;
  account.kind_ = Kind::kUser;
  account.uid_ = uid;
  account.gid_ = gid;
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  account.groups_ = std::make_shared<const std::vector<gid_t>>(std::move(groups));
  return account;
}

const std::vector<gid_t>& FileAccount::Groups() const { return groups_ ? *groups_ : NoGroups(); }

std::string FileAccount::ToText() const {
  switch (kind_) {
    case Kind::kService:
      return "service";
    case Kind::kNobody:
      return "nobody";
    case Kind::kUser:
      break;
  }
  std::string text = std::to_string(uid_) + ":" + std::to_string(gid_) + ":";
  bool first = true;
  for (const gid_t group : Groups()) {
    if (!first) text += ",";
    text += std::to_string(group);
    first = false;
  }
  return text;
}

FileAccount FileAccount::FromText(const std::string& text) {
  if (text == "service") return Service();
  // One decimal id below 2^32 - 1 (that one means "no id" to the kernel).
  const auto number = [](const std::string& part, unsigned long& value) {
    if (part.empty() || part.size() > 10 || part.find_first_not_of("0123456789") != std::string::npos) return false;
    value = std::strtoul(part.c_str(), nullptr, 10);
    return value < 0xFFFFFFFFul;
  };
  const size_t first = text.find(':');
  const size_t second = first == std::string::npos ? std::string::npos : text.find(':', first + 1);
  if (second == std::string::npos) return Nobody();
  unsigned long uid = 0, gid = 0;
  if (!number(text.substr(0, first), uid) || !number(text.substr(first + 1, second - first - 1), gid))
    return Nobody();
  std::vector<gid_t> groups;
  const std::string list = text.substr(second + 1);
  size_t start = 0;
  while (start < list.size()) {
    const size_t comma = list.find(',', start);
    const std::string part = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    unsigned long group = 0;
    if (!number(part, group)) return Nobody();
    groups.push_back(static_cast<gid_t>(group));
    if (comma == std::string::npos) break;
    start = comma + 1;
    if (start == list.size()) return Nobody();
  }
  return User(static_cast<uid_t>(uid), static_cast<gid_t>(gid), std::move(groups));
}

bool FileAccount::operator==(const FileAccount& other) const {
  if (kind_ != other.kind_) return false;
  if (kind_ != Kind::kUser) return true;
  return uid_ == other.uid_ && gid_ == other.gid_ && Groups() == other.Groups();
}

std::optional<FileAccount> ReadProcessAccount(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::optional<unsigned long> uid, gid;
  std::vector<gid_t> groups;
  bool groupsRead = false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) == 0) {
      uid = EffectiveId(line.substr(4));
    } else if (line.rfind("Gid:", 0) == 0) {
      gid = EffectiveId(line.substr(4));
    } else if (line.rfind("Groups:", 0) == 0) {
      std::istringstream list(line.substr(7));
      unsigned long group = 0;
      while (list >> group) groups.push_back(static_cast<gid_t>(group));
      groupsRead = true;
    }
  }
  if (!uid || !gid || !groupsRead) return std::nullopt;
  return FileAccount::User(static_cast<uid_t>(*uid), static_cast<gid_t>(*gid), std::move(groups));
}

FileAccount AccountOfUser(uid_t uid, gid_t gid, const std::string& name) {
  std::vector<gid_t> groups(32);
  for (;;) {
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(name.c_str(), gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<size_t>(count));
      break;
    }
    // Too small: count holds the number needed.
    if (count <= static_cast<int>(groups.size()) || count > 65536) {
      groups.assign(1, gid);
      break;
    }
    groups.resize(static_cast<size_t>(count));
  }
  return FileAccount::User(uid, gid, std::move(groups));
}

// ---- the scope ----

FileAccountScope::FileAccountScope(const FileAccount& account) {
  switch (account.GetKind()) {
    case FileAccount::Kind::kService:
      ok_ = true;
      return;
    case FileAccount::Kind::kNobody:
      return;
    case FileAccount::Kind::kUser:
      break;
  }
  const uid_t self = ::geteuid();
  // The service's own user: its rights are the account's.
  if (account.Uid() == self) {
    ok_ = true;
    return;
  }
  // Only root may take another account's file-system ids.
  if (self != 0) return;
  const long count = ::syscall(SYS_getgroups, 0, nullptr);
  if (count < 0) return;
  previousGroups_.resize(static_cast<size_t>(count));
  if (count > 0 && ::syscall(SYS_getgroups, count, previousGroups_.data()) != count) return;
  if (SetThreadGroups(account.Groups()) != 0) return;
  previousGid_ = static_cast<gid_t>(SetFsGid(account.Gid()));
  previousUid_ = static_cast<uid_t>(SetFsUid(account.Uid()));
  switched_ = true;
  // Both calls answer the id held before, success or not: asking again
  // with an id no one has (-1) tells which one holds now.
  if (static_cast<gid_t>(SetFsGid(-1)) != account.Gid() || static_cast<uid_t>(SetFsUid(-1)) != account.Uid())
    return;
  ok_ = true;
}

FileAccountScope::~FileAccountScope() {
  if (!switched_) return;
  const int saved = errno;
  SetThreadGroups(previousGroups_);
  SetFsGid(previousGid_);
  SetFsUid(previousUid_);
  // A thread left with an account's ids would do the service's own work
  // with them; root cannot fail these calls, so this is no state to go on
  // from.
  if (static_cast<uid_t>(SetFsUid(-1)) != previousUid_ || static_cast<gid_t>(SetFsGid(-1)) != previousGid_)
    std::abort();
  errno = saved;
}

// ---- calls ----

int OpenAsAccount(const FileAccount& account, const std::string& path, int flags, mode_t mode) {
  // The open's own errno, whatever putting the service's ids back does.
  int error = EACCES;
  const int fd = RunAsAccount(
      account,
      [&] {
        const int opened = OpenNamedPath(path, flags, mode);
        error = errno;
        return opened;
      },
      -1);
  if (fd == -1) errno = error;
  return fd;
}

bool StatAsAccount(const FileAccount& account, const std::string& path, struct stat* info, bool followLinks) {
  return RunAsAccount(account, [&] { return StatNamedPath(path, info, followLinks); }, false);
}

}  // namespace velo::platform
