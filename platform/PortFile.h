#pragma once
// The tray programs' port files: a file in the service's folder of port
// files into which a tray program writes the port it listens on as decimal
// text, and nothing else. The folder is the service's own (mode 0711): the
// tray programs run as the users, and each reaches its own file by its name,
// but none can list the folder or put anything into it; the service makes
// each user's file for that user.
// The tray link and the firewall registration read them here, one way, as
// the service reads its other state files (OpenStateFile): never through a
// link, only a regular file (a FIFO or a folder in a port file's place is
// refused at once, never waited on), and no more bytes than a port has.
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace velo::platform {

// A 32-bit port has at most 10 digits: a longer file holds no port.
inline constexpr size_t kMaxPortFileBytes = 10;

// The whole text as a decimal number; 0 for anything else (an empty text, a
// sign, blanks or a line break, a value beyond 32 bits).
int ParsePortText(const std::string& text);

// The port in the file at path; 0 when it is missing, refused (a link, no
// regular file), longer than kMaxPortFileBytes, empty or not a number.
int ReadPortFile(const std::string& path);

// Makes a new, empty port file for a tray program that runs as uid/gid: the
// file is created only when no entry of that name exists (whatever stands
// there, a file, a link, a FIFO or a folder, is left as it is), never through
// a link, and only the file made here is given the mode 0600 and, when the
// service runs as root, the tray's owner. True when it was made; otherwise
// false with errno (EEXIST when something of that name exists).
bool CreatePortFile(const std::string& path, uid_t uid, gid_t gid);

// The mode of the folder of the port files: the owner alone lists and
// writes it, every account may pass through it to a file it knows by name.
inline constexpr unsigned kPortFolderMode = 0711;

// Makes the folder of the port files when it is missing (the folders above
// it as CreateStateFolders makes them, 0755) and gives it kPortFolderMode.
// An existing folder is taken only when it is a real folder (no link) of
// this process's account; its mode is set again. True when the folder is
// in place with that mode; otherwise false with errno (ELOOP for a link,
// ENOTDIR for something else in its place, EPERM for another account's).
bool PreparePortFolder(const std::string& folder);

}  // namespace velo::platform
