#pragma once
// Whose rights a file is opened with. The service runs as root and acts for
// every account on the machine: a path that a page or a local program names
// is opened with the rights of the account that asked (its user, group and
// supplementary groups), never with the service's own, so that the kernel
// itself decides what that account may read, search and follow, at the
// moment of each open (no check-then-open race).
//
// FileAccountScope switches the calling thread's file-system ids
// (setfsuid, setfsgid) and supplementary groups (the raw system call, which
// changes the calling thread only; glibc's setgroups would change every
// thread of the process) for its lifetime and puts the service's back when
// it goes. Only the thread that made it is affected, and only file-system
// access checks: signals, ptrace and the process's other threads keep the
// service's identity. Keep a scope around the open (or stat, or watch)
// alone: a log line or a store write inside it would run with the
// account's rights too and fail.
//
// The service's own rights need no switch; neither does an account that is
// the service's own user. A service that does not run as root cannot take
// another account's rights: such a scope refuses, and so does a scope of
// the unknown account (a page whose owner could not be found), so nothing
// is ever opened with rights nobody was granted.
#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velo::platform {

class FileAccount {
 public:
  enum class Kind {
    kService,  // the service's own rights (the machine: its own state, the
               // dispatch server's commands)
    kUser,     // an account's rights
    kNobody,   // no rights at all: every open is refused
  };

  // The service's own rights.
  FileAccount() = default;
  static FileAccount Service() { return FileAccount(); }
  static FileAccount Nobody();
  static FileAccount User(uid_t uid, gid_t gid, std::vector<gid_t> groups);

  Kind GetKind() const { return kind_; }
  bool IsService() const { return kind_ == Kind::kService; }
  bool IsNobody() const { return kind_ == Kind::kNobody; }
  uid_t Uid() const { return uid_; }
  gid_t Gid() const { return gid_; }
  const std::vector<gid_t>& Groups() const;

  // The stored form: "service", "nobody", or "<uid>:<gid>:<group>,<group>...".
  std::string ToText() const;
  // The account a stored text names; a text that is no such form names
  // nobody (a record that cannot be read grants no rights).
  static FileAccount FromText(const std::string& text);

  bool operator==(const FileAccount& other) const;
  bool operator!=(const FileAccount& other) const { return !(*this == other); }

 private:
  Kind kind_ = Kind::kService;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  // Shared: records of a job copy the account many times.
  std::shared_ptr<const std::vector<gid_t>> groups_;
};

// The account a running process acts as: its effective user and group and
// its supplementary groups, read from /proc/<pid>/status. Nothing when the
// process is gone or its status cannot be read.
std::optional<FileAccount> ReadProcessAccount(pid_t pid);

// The rights an account has when it logs in: its user, its primary group
// and the groups the group database lists it in (getgrouplist).
FileAccount AccountOfUser(uid_t uid, gid_t gid, const std::string& name);

class FileAccountScope {
 public:
  explicit FileAccountScope(const FileAccount& account);
  ~FileAccountScope();
  FileAccountScope(const FileAccountScope&) = delete;
  FileAccountScope& operator=(const FileAccountScope&) = delete;

  // False: the account's rights could not be taken (or it has none); the
  // caller must not touch the path, and the thread has the service's ids.
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  bool switched_ = false;
  uid_t previousUid_ = 0;
  gid_t previousGid_ = 0;
  std::vector<gid_t> previousGroups_;
};

// Runs call() with the account's rights and returns what it returns; when
// the rights cannot be taken, returns refused with errno EACCES instead.
// For short file-system questions and opens only (see above).
template <class Call, class Result>
Result RunAsAccount(const FileAccount& account, Call&& call, Result refused);

// Opens a path with the account's rights as OpenNamedPath (NoFollowFile.h)
// opens it: never through the kernel's own links of /proc, and only a
// regular file (or a folder with O_DIRECTORY), never waited on. -1 with
// errno when it fails or the rights cannot be taken.
int OpenAsAccount(const FileAccount& account, const std::string& path, int flags, mode_t mode = 0);
// stat(2) (links followed) or lstat(2) of the entry the path leads to, as
// StatNamedPath (NamedPathStatus.h) reaches it: a path through the kernel's
// links or onto /proc reads as missing. False with errno.
bool StatAsAccount(const FileAccount& account, const std::string& path, struct stat* info, bool followLinks = true);

}  // namespace velo::platform

#include <cerrno>
#include <system_error>

namespace velo::platform {

// A look at the disk (a status, a folder listing, an iterator's start) with
// the account's rights; when they cannot be taken the look is not made, ec
// reads permission denied and the look's empty value is returned, as a
// refusal by the file system would read.
template <class Call>
auto LookAsAccount(const FileAccount& account, std::error_code& ec, Call&& call) -> decltype(call()) {
  FileAccountScope scope(account);
  if (!scope.ok()) {
    ec = std::make_error_code(std::errc::permission_denied);
    return decltype(call())();
  }
  return call();
}

template <class Call, class Result>
Result RunAsAccount(const FileAccount& account, Call&& call, Result refused) {
  FileAccountScope scope(account);
  if (!scope.ok()) {
    errno = EACCES;
    return refused;
  }
  return call();
}

}  // namespace velo::platform
