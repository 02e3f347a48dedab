#include "platform/DurableFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/FileFaults.h"
#include "platform/NoFollowFile.h"

namespace velo::platform {

namespace {

bool WriteAllBytes(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = FaultableWrite(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes bytes to path (created or truncated) with the given mode and flushes
// them to disk. On failure the file is removed and errno tells the step.
// A link or FIFO planted under the side file's name is refused, never
// written through.
bool WriteSideFile(const std::string& path, const std::string& bytes, unsigned mode) {
  const int fd = OpenStateFile(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) return false;
  // A side file left by an earlier crash keeps its old bits through O_CREAT.
  bool ok = ::fchmod(fd, static_cast<mode_t>(mode)) == 0 && WriteAllBytes(fd, bytes) &&
            FaultableFsync(fd) == 0;
  int failure = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    failure = errno;
  }
  if (!ok) {
    ::unlink(path.c_str());  // the regular file made above, never a link
    errno = failure;
  }
  return ok;
}

// A new or replaced name lasts only once the folder's entry is on disk; a
// failed folder flush does not undo the change, so it is not a failure.
void FlushFolderOf(const std::string& path) {
  const int dir = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    FaultableFsync(dir);
    ::close(dir);
  }
}

}  // namespace

bool ReplaceFileDurably(const std::string& sidePath, const std::string& targetPath,
                        const std::string& bytes, unsigned mode) {
  if (!WriteSideFile(sidePath, bytes, mode)) return false;
  if (FaultableRename(sidePath.c_str(), targetPath.c_str()) != 0) {
    const int failure = errno;
    ::unlink(sidePath.c_str());
    errno = failure;
    return false;
  }
  FlushFolderOf(targetPath);
  return true;
}

bool CreateFileDurablyOnce(const std::string& sidePath, const std::string& targetPath,
                           const std::string& bytes, unsigned mode) {
  if (!WriteSideFile(sidePath, bytes, mode)) return false;
  const bool linked = ::link(sidePath.c_str(), targetPath.c_str()) == 0;
  const int failure = errno;
  ::unlink(sidePath.c_str());
  if (!linked) {
    errno = failure;
    return false;
  }
  FlushFolderOf(targetPath);
  return true;
}

ExclusiveFileLock::ExclusiveFileLock(const std::string& lockPath, unsigned mode) {
  fd_ = OpenStateFile(lockPath, O_RDWR | O_CREAT, mode);
  if (fd_ < 0) {
    error_ = errno;
    return;
  }
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      error_ = errno;
      return;
    }
  }
  locked_ = true;
}

ExclusiveFileLock::~ExclusiveFileLock() {
  // Closing the descriptor drops the lock.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace velo::platform
