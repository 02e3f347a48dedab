#pragma once
// Users' sessions and starting a program as a user, standing in for the
// terminal-services and token functions (the active console session's user,
// CreateProcessAsUser with the user's environment block).
//
// The active user is the owner of the active graphical session when there is
// one (logind's session records), else the caller's configured user. A
// program started as a user runs in a session of its own, as that user when
// this process runs as root (the user's groups, gid and uid), with an
// environment built for that user (UserEnvironment); without root only the
// caller's own account can be used.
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

// Where the environment of a started program comes from besides the account.
struct EnvironmentSources {
  // The machine's default locale (LANG=...), as a login reads it.
  std::filesystem::path localeFile = "/etc/default/locale";
  // The folder of the users' runtime folders (<uid> below it).
  std::filesystem::path runtimeRoot = "/run/user";
};

// True when the account is this process's own: its effective uid, under
// the name the account database gives that uid.
bool IsOwnAccount(const UserAccount& account);

// The environment of a program started as the account, built for it rather
// than inherited: a service's own variables (its XDG folders, its state and
// cache places, its locale switches) would point the program at folders
// that are not the user's, or that the user cannot reach. It holds HOME,
// USER, LOGNAME and SHELL from the account; PATH, the system's default
// search path for the account (root's with the sbin folders); LANG, the
// machine's default locale, else this process's LANG, else C.UTF-8;
// XDG_RUNTIME_DIR, the account's runtime folder when one is there, a real
// folder owned by the account; VELOTRA_ROOT when this process has it (the
// installation the program belongs to); and of this process's other
// variables only those named in `passed` that it has. None of this
// process's XDG folders goes along, also not to a program of this
// process's own account (root's tray keeps root's own state folder, not
// the service's). "NAME=value" texts.
std::vector<std::string> UserEnvironment(const UserAccount& account, const std::vector<std::string>& passed,
                                         const EnvironmentSources& sources = EnvironmentSources());

// Starts `program` with `args` as its arguments (argv[0] is the program
// path; no shell, nothing interpreted) as the named user, with the
// environment UserEnvironment builds for that user (keeping the variables
// named in `passed`), in a new session whose standard streams are
// /dev/null. Waits at most
// startWaitMs for the program to be running (the exec done); a program
// still starting then counts as started. The child is adopted
// (AdoptChildProcess): it outlives the caller's interest and is collected
// when it ends.
// Results: ERROR_SUCCESS with *pid set; ERROR_NONE_MAPPED for an unknown
// user; ERROR_PRIVILEGE_NOT_HELD for another user without root;
// ERROR_FILE_NOT_FOUND or ERROR_ACCESS_DENIED when the program cannot be
// executed (as that user); ERROR_NOT_ENOUGH_MEMORY when no process could be
// made. When it fails and `failure` is given, *failure names the step and
// the system's reason ("execve /path: Permission denied").
// `handed` (when not empty) goes to the program alone: it reads the bytes
// from descriptor kHandedFd, a pipe that ends after them, which its
// environment names (kHandedFdVariable). They never lie in a file, in the
// arguments or in the environment.
DWORD CreateProcessAsUser(const std::string& userName, const std::string& program,
                          const std::vector<std::string>& args, int startWaitMs, pid_t* pid,
                          const std::vector<std::string>& passed = {}, std::string* failure = nullptr,
                          const std::string& handed = std::string());

// The descriptor of a started program's handed bytes, and the variable that
// names it when there are any.
inline constexpr int kHandedFd = 3;
inline constexpr char kHandedFdVariable[] = "VELOTRA_HANDED_FD";

}  // namespace velo::platform
