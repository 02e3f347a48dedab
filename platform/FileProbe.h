#pragma once
// Small yes/no questions about files and folders, standing in for the Windows
// calls the system asked them with (CreateFileW with share modes,
// GetFileTime, _waccess). Paths are UTF-8. Every open here is non-blocking,
// so a FIFO or device never makes a probe wait, opens only regular files
// (or the folder to list), never goes through the kernel's links of /proc
// nor onto /proc (see OpenNamedPath), and no descriptor outlives the call.
#include <cstdint>
#include <optional>
#include <string>

namespace velo::platform {

// Times in seconds since 1970-01-01 UTC.
struct FileTimes {
  int64_t creation = 0;  // birth time; the status-change time where the file system keeps none
  int64_t lastAccess = 0;
  int64_t lastWrite = 0;
};

// The times of a file or folder (symbolic links followed, as OpenNamedEntry
// follows them); nullopt when it cannot be examined.
std::optional<FileTimes> ReadFileTimes(const std::string& path);

// The path (links followed) lies on /proc: nothing there is a file of
// anyone's, and its entries are the asking process's own (its open files,
// its folders), so no walk of a listed folder goes there.
bool IsOnProcFileSystem(const std::string& path);

// The failure says that the process could not look at all, not what the
// path is: it is out of descriptors (EMFILE, ENFILE) or memory (ENOMEM,
// ENOBUFS). A file that cannot be opened for such a reason is neither
// missing nor unreadable; what it is stays unknown.
bool IsResourceShortage(int error);

// A probe's answer, with its reason when it is no.
enum class ProbeAnswer {
  kYes,
  kNo,       // the path is not as asked (missing, refused, another kind)
  kUnknown,  // the process could not look (IsResourceShortage)
};

// The folder opens as OpenNamedPath opens one and its first entry reads.
bool CanListFolder(const std::string& path);
ProbeAnswer ProbeListFolder(const std::string& path);

// A regular file that opens for reading and whose one-byte read does not
// fail (an empty file passes).
bool CanReadOneByte(const std::string& path);
ProbeAnswer ProbeReadOneByte(const std::string& path);

// Reads up to count bytes from the start of the file into buffer. Returns the
// number read (fewer at the end of the file) or -1 when the file cannot be
// opened or read.
int ReadFileHead(const std::string& path, void* buffer, int count);

// What an exclusive read-write open (share mode 0) answered on Windows, as
// near as POSIX comes: the path opens for reading and writing, is not
// read-only (no write permission bit at all, Windows' read-only attribute),
// and no other open file holds an advisory lock on it (flock or a POSIX
// record lock), which is how programs here say "in use". A folder fails the
// open.
bool CanOpenExclusively(const std::string& path);

// The process's effective user may write the path (access with W_OK, checked
// against the effective ids).
bool HasWriteAccess(const std::string& path);

// Creates a file that must not exist yet (never follows a link), writes all
// bytes and closes it. True when every byte was written. *created tells
// whether the file was made (it is left in place either way).
bool WriteNewFile(const std::string& path, const std::string& bytes, bool* created);

}  // namespace velo::platform
