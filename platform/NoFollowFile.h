#pragma once
// Opening the files the service keeps for itself (state under VELOTRA_ROOT
// and in the data folder) and the files it writes below a chosen folder
// (download targets) so that a symbolic link planted in their path is never
// followed, and a FIFO or device put in a file's place is never waited on.
// The service runs as root: a followed link would let whoever planted it
// make the service overwrite, read or delete any file of the machine.
//
// Every function returns a close-on-exec descriptor in blocking mode, or -1
// with errno set. Besides the usual open(2) values errno may be:
//   ELOOP            a symbolic link stood in the path; it was not followed
//   kNotRegularFile  the entry is not a regular file (FIFO, socket, device,
//                    or a folder where a file was asked for)
//   EXDEV            the relative path leads out of its folder ("..",
//                    an absolute path)
// DescribeOpenError turns them into the text of an error line.
#include <cerrno>
#include <cstddef>
#include <functional>
#include <string>

namespace velo::platform {

// errno of an open refused because the entry is not a regular file.
inline constexpr int kNotRegularFile = ENODEV;

// Opens `relative` ("a/b/c", "/" between names) below the folder open as
// folderFd without following a link at any component and without leaving
// the folder: openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the
// kernel has it, else each component opened in turn with O_NOFOLLOW. The
// final entry must be a regular file, or a folder when flags hold
// O_DIRECTORY. flags are open(2) flags; mode applies when O_CREAT makes the
// file. Empty components and "." are skipped; ".." and absolute paths fail
// with EXDEV.
int OpenBeneath(int folderFd, const std::string& relative, int flags, unsigned mode = 0600);

// The per-component walk alone, which OpenBeneath falls back on where
// openat2 is missing (kept callable so both ways can be tested).
int OpenBeneathByComponents(int folderFd, const std::string& relative, int flags,
                            unsigned mode = 0600);

// Opens a path that a page or a local program named (absolute, or
// relative to the working folder). Ordinary symbolic links are followed, as
// the account that named the path would follow them; the kernel's own links
// (/proc/<pid>/fd/<n>, /proc/<pid>/root, /proc/<pid>/cwd and the like) are
// not: through them a thread of the service would reach the service's own
// open files and folders, whatever rights it holds. They fail with ELOOP.
// The entry must be a regular file, or a folder when flags hold
// O_DIRECTORY; anything else (device, FIFO, socket) fails with
// kNotRegularFile without being waited on. The descriptor is in blocking
// mode unless flags hold O_NONBLOCK.
int OpenNamedPath(const std::string& path, int flags, unsigned mode = 0);

// The walk OpenNamedPath falls back on where the kernel has no openat2:
// each name resolved in turn, links read and followed by hand, and nothing
// inside /proc reached at all (kept callable so both ways can be tested).
int OpenNamedPathByComponents(const std::string& path, int flags, unsigned mode = 0);

// The entry a named path leads to, reached as OpenNamedPath reaches it, as
// an O_PATH descriptor (close-on-exec) for questions about the entry
// itself: its kind, size and times. Any kind of entry is reached (nothing
// is opened for reading, so nothing is waited on); the last link is
// followed only when followLast. A path that would pass through one of the
// kernel's links or lead onto /proc fails with ENOENT, as a path that does
// not exist: what lies that way is the service's own, not the asker's.
int OpenNamedEntry(const std::string& path, bool followLast = true);
// The same through the walk of OpenNamedPathByComponents.
int OpenNamedEntryByComponents(const std::string& path, bool followLast = true);

// Opens a folder as the base of OpenBeneath. Links in the folder's own path
// are followed: that path is the administrator's choice, not found input.
int OpenFolder(const std::string& path);

// OpenFolder(folder), then OpenBeneath of relative below it.
int OpenInFolder(const std::string& folder, const std::string& relative, int flags,
                 unsigned mode = 0600);

// The folder that holds `relative` below `folder`, opened as OpenBeneath
// opens it (the folder itself when the path has one name), and the path's
// last name in *name.
int OpenParentInFolder(const std::string& folder, const std::string& relative, std::string* name);

// Renames the regular file `from` to `to`, both relative to `folder`, each
// one's folder opened as OpenBeneath opens it (no link on the way, nothing
// outside the folder). A link or other non-regular entry at `from` is
// refused; an entry at `to` is replaced as rename(2) replaces it (a link
// there is replaced itself, never written through; an empty file there is
// swapped out and removed). True on success, else
// false with errno. Across file systems the file is copied (see
// MoveAcrossFileSystems).
bool RenameBeneath(const std::string& folder, const std::string& from, const std::string& to);

// Moves fromName (in the open folder fromFolder, not followed when it is a
// link) to toName in toFolder on another file system: copied to a new
// temporary name beside the target with the given mode, flushed, renamed
// over the target, then the source removed. On failure the temporary copy
// is removed, the source and the target stay, and errno tells why.
bool MoveAcrossFileSystems(int fromFolder, const std::string& fromName, int toFolder, const std::string& toName,
                           unsigned mode);

// Opens one of the service's own state files by its full path. When the path
// lies below VELOTRA_ROOT no component below the root may be a link;
// elsewhere (a data folder outside the root) the folder holding the file is
// taken as given and only the file's own name must not be a link. The file
// must be a regular file (a folder with O_DIRECTORY).
int OpenStateFile(const std::string& path, int flags, unsigned mode = 0600);

// Makes sure a state file is a regular file reached as OpenStateFile
// reaches it, creating it empty (with mode) when it is missing and create is
// set, without ever opening a file that exists: closing any descriptor of a
// file drops every record lock this process holds on it, and SQLite's
// connections to that file (its write-ahead log above all) rely on theirs.
// 0, or -1 with errno (ENOENT when missing and not created, ELOOP for a
// link in its place, kNotRegularFile).
int PrepareStateFile(const std::string& path, bool create, unsigned mode = 0600);
// Makes the folder and the missing folders above it up to (not including) an
// existing one, never through a link below VELOTRA_ROOT (as OpenStateFile),
// each new folder with the given mode. True when the folder exists
// afterwards as a real folder.
bool CreateStateFolders(const std::string& path, unsigned mode = 0755);

// Removes one of the service's own state files, or an empty folder of
// them, by its full path, reaching it as OpenStateFile does (no link on the
// way). A link in the file's place is removed itself, never followed; a
// folder that still holds anything stays (ENOTEMPTY). True when the entry is
// gone afterwards (also when it was missing), else false with errno.
bool RemoveStateFile(const std::string& path);
bool RemoveEmptyStateFolder(const std::string& path);

// Largest state file read whole: far above any real one, small enough that a
// hostile file cannot exhaust memory.
inline constexpr size_t kMaxStateFileBytes = 16u << 20;

// Reads a whole state file opened as OpenStateFile does. False with *error
// set to the errno (EFBIG when it holds more than maxBytes; ENOENT when it is
// missing).
bool ReadStateFile(const std::string& path, std::string& bytes, int* error,
                   size_t maxBytes = kMaxStateFileBytes);

// Removes every regular file below the folder `relative` (below `folder`,
// as OpenBeneath opens it), walking its sub-folders, without following a
// link anywhere: a link (the folder itself, a sub-folder or a file) is left
// alone and passed to onRefused with its path and ELOOP; a folder that cannot
// be opened or listed goes there with its errno (a missing top folder is
// silently nothing to do). Other entries (FIFOs, sockets) stay. The folders
// themselves stay.
void RemoveRegularFilesBeneath(const std::string& folder, const std::string& relative,
                               const std::function<void(const std::string& path, int error)>& onRefused);

// Text for an error line: "is a symbolic link; links are not followed here",
// "is not a regular file", or strerror's text.
std::string DescribeOpenError(int error);

}  // namespace velo::platform
