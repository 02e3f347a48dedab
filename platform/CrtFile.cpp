#include "platform/CrtFile.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/FileFaults.h"

namespace velo::platform {

static_assert(_O_RDONLY == O_RDONLY && _O_WRONLY == O_WRONLY && _O_RDWR == O_RDWR);
static_assert(_O_CREAT == O_CREAT && _O_EXCL == O_EXCL && _O_TRUNC == O_TRUNC);
static_assert(_O_APPEND == O_APPEND);
static_assert(sizeof(off_t) == 8, "64-bit file positions are required");

int CrtOpen(const std::string& utf8Path, int flags) {
  // Only the flags the C run-time knew about are honoured; anything else in
  // the word would be a caller's mistake, not a request for a Linux feature.
  const int known = O_ACCMODE | O_CREAT | O_EXCL | O_TRUNC | O_APPEND;
  int fd;
  do {
    fd = ::open(utf8Path.c_str(), (flags & known) | O_CLOEXEC, 0666);
  } while (fd == -1 && errno == EINTR);
  return fd;
}

int CrtRead(int fd, void* buffer, int count) {
  if (count < 0) {
    errno = EINVAL;
    return -1;
  }
  ssize_t n;
  do {
    n = ::read(fd, buffer, static_cast<size_t>(count));
  } while (n == -1 && errno == EINTR);
  return static_cast<int>(n);
}

int CrtWrite(int fd, const void* buffer, int count) {
  if (count < 0) {
    errno = EINVAL;
    return -1;
  }
  ssize_t n;
  do {
    n = FaultableWrite(fd, buffer, static_cast<size_t>(count));
  } while (n == -1 && errno == EINTR);
  return static_cast<int>(n);
}

bool CrtWriteAllAt(int fd, struct iovec* parts, int partCount, int64_t offset) {
  // pwritev takes at most IOV_MAX parts at a time.
  constexpr int kMaxParts = 1024;
  // And at most this many bytes: a page cache that takes folios as large as
  // the write (ext4 on recent kernels) looks for 2 MiB folios for a write of
  // megabytes and compacts memory to find them. A 1 GiB download into an
  // ext4 folder, written a few MiB at a time, took about twice the system
  // time and twice as long as in writes of this size; on tmpfs the two are
  // alike.
  constexpr size_t kMostBytesPerCall = 256 * 1024;
  if (parts == nullptr && partCount > 0) {
    errno = EINVAL;
    return false;
  }
  while (partCount > 0 && parts[0].iov_len == 0) {
    ++parts;
    --partCount;
  }
  while (partCount > 0) {
    // The parts of this call; the last is cut to the bound for the call and
    // given its length back after it.
    int count = 0;
    size_t bytes = 0;
    while (count < partCount && count < kMaxParts && bytes < kMostBytesPerCall) bytes += parts[count++].iov_len;
    const size_t over = bytes > kMostBytesPerCall ? bytes - kMostBytesPerCall : 0;
    parts[count - 1].iov_len -= over;
    const ssize_t n = FaultableWriteAt(fd, parts, count, offset);
    parts[count - 1].iov_len += over;
    if (n == -1) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      // Nothing written and no error: the disk takes no more.
      errno = ENOSPC;
      return false;
    }
    offset += n;
    auto left = static_cast<size_t>(n);
    while (partCount > 0 && left >= parts[0].iov_len) {
      left -= parts[0].iov_len;
      ++parts;
      --partCount;
    }
    if (partCount > 0) {
      parts[0].iov_base = static_cast<char*>(parts[0].iov_base) + left;
      parts[0].iov_len -= left;
    }
  }
  return true;
}

int64_t CrtSeekFromStart(int fd, int64_t offset) {
  return static_cast<int64_t>(::lseek(fd, static_cast<off_t>(offset), SEEK_SET));
}

int CrtChangeSize(int fd, int64_t size) {
  if (size < 0) return EINVAL;
  int rc;
  do {
    rc = ::ftruncate(fd, static_cast<off_t>(size));
  } while (rc == -1 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

int64_t CrtFileLength(int fd) {
  struct stat st;
  if (::fstat(fd, &st) == -1) return -1;
  return static_cast<int64_t>(st.st_size);
}

int CrtClose(int fd) {
  // close() is not retried on EINTR: Linux releases the descriptor anyway.
  return ::close(fd) == 0 ? 0 : -1;
}

}  // namespace velo::platform
