/*
 * Reads a whole file into memory under a size bound and returns a status that tells a missing file
 * from a link, a wrong file type or a failed read. The type and size checks use the open
 * descriptor, so they concern the same file that is then read, even if the path is replaced
 * meanwhile. On failure the output string is left empty.
 */
#include "platform/StateFileRead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velo::platform {

namespace {

// Closes the file on every return path of ReadStateFile.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

StateFileStatus ReadStateFile(const std::string& path, std::string* bytes, size_t maxBytes,
                              int* error) {
  bytes->clear();
  int ignored = 0;
  int& detail = error != nullptr ? *error : ignored;
  detail = 0;
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  Descriptor file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0) {
    detail = errno;
    if (detail == ENOENT || detail == ENOTDIR) return StateFileStatus::kMissing;
    if (detail == ELOOP) return StateFileStatus::kLink;
    // Opening a socket file gives ENXIO. A folder opens read-only without an error and is caught
    // by the S_ISREG test, where `detail` stays 0.
    if (detail == ENXIO || detail == EISDIR) return StateFileStatus::kNotRegular;
    return StateFileStatus::kUnreadable;
  }
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) {
    detail = errno;
    return StateFileStatus::kUnreadable;
  }
  if (!S_ISREG(info.st_mode)) return StateFileStatus::kNotRegular;
  if (info.st_size < 0 || static_cast<unsigned long long>(info.st_size) > maxBytes) {
    detail = EFBIG;
    return StateFileStatus::kTooLarge;
  }
  // Regular files never block; reads go on until the end, so a file that
  // grows meanwhile is still cut at the bound.
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(file.fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      detail = errno;
      bytes->clear();
      return StateFileStatus::kUnreadable;
    }
    if (n == 0) break;
    // A file of exactly maxBytes is accepted. With a bound of 10000, reads of 8192 and 1808 bytes
    // fit, and one byte more drops everything read.
    if (bytes->size() + static_cast<size_t>(n) > maxBytes) {
      detail = EFBIG;
      bytes->clear();
      return StateFileStatus::kTooLarge;
    }
    bytes->append(chunk, static_cast<size_t>(n));
  }
  return StateFileStatus::kRead;
}

const char* StateFileStatusText(StateFileStatus status) {
  switch (status) {
    case StateFileStatus::kRead: return "read";
    case StateFileStatus::kMissing: return "missing";
    case StateFileStatus::kLink: return "a symbolic link (not followed)";
    case StateFileStatus::kNotRegular: return "not a regular file";
    case StateFileStatus::kTooLarge: return "too large";
    case StateFileStatus::kUnreadable: return "unreadable";
  }
  return "unreadable";
}

bool StateFileAbsent(const std::string& path) {
  struct stat info {};
  // lstat() looks at the link itself, so a dangling link counts as present. Other errors, such as
  // EACCES, give false because they do not prove absence.
  return ::lstat(path.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

}  // namespace velo::platform
