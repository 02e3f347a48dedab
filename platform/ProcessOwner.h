#pragma once
// Who owns a socket: the process holding it and that process's account,
// standing in for OpenProcess, OpenProcessToken and LookupAccountSid. Read
// from /proc and the user database afresh on every call.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace velo::platform {

// The first process (lowest id first) holding a descriptor on the socket with
// this inode. Processes whose descriptors this process may not read (other
// users' when not running as root) are not found.
std::optional<pid_t> FindSocketOwnerProcess(uint64_t socketInode);

// Whether the process holds a descriptor on the socket with this inode: a
// walk of that one process's descriptors. False for a process that is gone
// or whose descriptors this process may not read.
bool ProcessHoldsSocket(pid_t pid, uint64_t socketInode);

// Every socket that a process holds, by inode, with its owner as
// FindSocketOwnerProcess names it (the lowest process id holding it): one pass
// over all processes' descriptors, for callers that look up many sockets.
std::map<uint64_t, pid_t> SocketOwnerProcesses();

// The effective user id of a running process (the identity its access checks
// use, as a Windows token's user).
std::optional<uid_t> ProcessUserId(pid_t pid);

enum class UserLookup {
  kFound,     // name holds the account name
  kNoSuchUser,  // the id maps to no account
  kError,     // the user database could not be read; error holds errno
};
UserLookup LookupUserName(uid_t uid, std::string& name, int& error);
// The same, with the account's primary group.
UserLookup LookupUser(uid_t uid, std::string& name, gid_t& gid, int& error);

}  // namespace velo::platform
