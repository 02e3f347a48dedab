#pragma once
// Users' sessions and starting a program as a user, standing in for the
// terminal-services and token functions (the active console session's user,
// CreateProcessAsUser with the user's environment block).
//
// The active user is the owner of the active graphical session when there is
// one (logind's session records), else the caller's configured user. A
// program started as a user runs in a session of its own, as that user when
// this process runs as root (the user's groups, gid and uid, and HOME, USER,
// LOGNAME and SHELL from the user database); without root only the caller's
// own account can be used.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/Win32Error.h"

namespace velo::platform {

// logind's records of the current sessions.
inline constexpr char kLogindSessionsFolder[] = "/run/systemd/sessions";

// The account of the active graphical (x11, wayland or mir) session in the
// given folder of session records; empty when there is none.
std::string ActiveSessionUserName(const std::filesystem::path& sessionsFolder = kLogindSessionsFolder);

struct UserAccount {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
  std::string shell;
};
// ERROR_SUCCESS with the account filled; ERROR_NONE_MAPPED when no account
// has that name (an empty name included); ERROR_BADDB when the user
// database cannot be read.
DWORD LookupAccount(const std::string& name, UserAccount* account);

// Starts `program` with `args` as its arguments (argv[0] is the program
// path; no shell, nothing interpreted) as the named user, with this
// process's environment and the user's HOME, USER, LOGNAME and SHELL, in a
// new session whose standard streams are /dev/null. Waits at most
// startWaitMs for the program to be running (the exec done); a program
// still starting then counts as started. The child is adopted
// (AdoptChildProcess): it outlives the caller's interest and is collected
// when it ends.
// Results: ERROR_SUCCESS with *pid set; ERROR_NONE_MAPPED for an unknown
// user; ERROR_PRIVILEGE_NOT_HELD for another user without root;
// ERROR_FILE_NOT_FOUND or ERROR_ACCESS_DENIED when the program cannot be
// executed (as that user); ERROR_NOT_ENOUGH_MEMORY when no process could be
// made.
DWORD CreateProcessAsUser(const std::string& userName, const std::string& program,
                          const std::vector<std::string>& args, int startWaitMs, pid_t* pid);

}  // namespace velo::platform
