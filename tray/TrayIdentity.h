#pragma once
// Whether a process, a connection or a listening socket is a tray of an
// account: the one place that decides it, for the tray routes of the local
// server ("/response", "/trayTransferResult"), the tray link (before it
// sends anything to a port) and the tray manager (finding, ending and
// counting trays).
//
// A tray of account U is a process of U (its real, effective, saved and
// file-system user ids all U) whose executable is the installed tray program
// (the same file, by device and inode, as the program folder's velotray of
// this installation, the one the tray manager starts). Neither its name nor its environment counts: any
// account can name a program "velotray" and set any variable.
// A tray started from a program that an update has since replaced (a new
// file renamed into place) stays a tray until it ends: its executable is
// the replaced file, by device and inode as this service saw it installed,
// and its link still names the program's path, as removed.
//
// A connection is a tray's when the kernel says its client socket was made
// by U and a tray process of U holds it; a listener is a tray's when the
// kernel says the listening socket on 127.0.0.1 was made by U and a tray
// process of U holds it. A tray started before the service (a restart of
// the service while a download runs) passes the same way.
//
// Every call reads /proc and the kernel afresh; any thread.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct PortOwner;

namespace velo::tray {

// The account whose tray stands for a user name: the name itself, or for
// an empty name the owner of the active graphical session, else the
// configured user ("userName"); empty when there is none. A tray of any
// other account never stands for no name: the verify key and the pairing
// number go to the tray of no name.
std::wstring TrayAccountFor(const std::wstring& userName);

// The account of the machine's own tray, the one the dispatch server's
// verify key and pairing number go to and whose dispatch notices count:
// the configured user's ("userName"), or with none configured the active
// graphical session's user; empty when there is none.
std::wstring MachineTrayAccount();

// The uid of the account of that name; nothing for an empty or unknown
// name.
std::optional<uid_t> AccountUid(const std::wstring& userName);

// True when `pid` runs the installed tray program as `uid`.
bool IsTrayProcessOf(pid_t pid, uid_t uid);

// The running tray processes of `uid`, in ascending id order.
std::vector<pid_t> TrayProcessesOf(uid_t uid);

// Notes the installed tray program as it is now (device and inode) and
// returns whether it changed since it was last seen: the earlier file then
// counts as a replaced tray program (above). Every check of a tray notes
// it too; the first look notes only.
bool NoteInstalledTrayProgram();

// The processes that run a replaced tray program, with the uid they run as,
// in ascending id order. A replaced program that no process runs any more
// is forgotten.
std::vector<std::pair<pid_t, uid_t>> ReplacedTrayProcesses();

// The account name of a connection that a tray holds: the connection's
// owner when its socket (by inode) is held by a tray process of that
// account; empty otherwise (also for an unknown owner).
std::wstring TrayAccountOfConnection(const PortOwner& owner);

// The tray process of `uid` that holds the socket of that inode; nothing
// when no tray of `uid` holds it.
std::optional<pid_t> TrayHoldingSocket(uid_t uid, uint64_t socketInode);

// The tray process of `uid` holding the listening socket bound to
// 127.0.0.1 at `port`, when the kernel says `uid` made that socket; nothing
// otherwise. `inode` (when given) receives the socket's inode.
std::optional<pid_t> TrayListenerProcess(uid_t uid, int port, uint64_t* inode = nullptr);

}  // namespace velo::tray
