#include "platform/FileProbe.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>

#include "platform/NoFollowFile.h"

namespace velo::platform {

namespace {

// Closes the descriptor on every path out of a probe.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ != -1) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ != -1; }
  void release() { fd_ = -1; }

 private:
  int fd_;
};

// Only regular files, never reached through the kernel's links of /proc
// (a probe for an account would otherwise look at the service's own open
// files).
int OpenProbe(const std::string& path, int access) { return OpenNamedPath(path, access | O_NONBLOCK); }

ssize_t ReadRetrying(int fd, void* buffer, size_t count) {
  ssize_t n;
  do {
    n = ::read(fd, buffer, count);
  } while (n == -1 && errno == EINTR);
  return n;
}

}  // namespace

std::optional<FileTimes> ReadFileTimes(const std::string& path) {
  const Fd entry(OpenNamedEntry(path));
  if (!entry.ok()) return std::nullopt;
  struct statx sx {};
  if (::statx(entry.get(), "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
    return std::nullopt;
  FileTimes t;
  t.lastAccess = sx.stx_atime.tv_sec;
  t.lastWrite = sx.stx_mtime.tv_sec;
  // Without a birth time the status-change time is the closest the file
  // system keeps; it is never earlier than the real creation, so age-based
  // clean-ups err on the side of keeping a file.
  t.creation = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_ctime.tv_sec;
  return t;
}

bool IsOnProcFileSystem(const std::string& path) {
  struct statfs info {};
  return ::statfs(path.c_str(), &info) == 0 && info.f_type == PROC_SUPER_MAGIC;
}

bool IsResourceShortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS;
}

namespace {

ProbeAnswer Failed(int error) { return IsResourceShortage(error) ? ProbeAnswer::kUnknown : ProbeAnswer::kNo; }

}  // namespace

ProbeAnswer ProbeListFolder(const std::string& path) {
  Fd fd(OpenNamedPath(path, O_RDONLY | O_DIRECTORY));
  if (!fd.ok()) return Failed(errno);
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return Failed(errno);
  fd.release();  // the stream owns it now
  errno = 0;
  const dirent* first = ::readdir(dir);
  const int error = errno;
  ::closedir(dir);
  return first != nullptr || error == 0 ? ProbeAnswer::kYes : Failed(error);
}

bool CanListFolder(const std::string& path) { return ProbeListFolder(path) == ProbeAnswer::kYes; }

ProbeAnswer ProbeReadOneByte(const std::string& path) {
  Fd fd(OpenProbe(path, O_RDONLY));
  if (!fd.ok()) return Failed(errno);
  // FIFOs, sockets and devices are no files to send: a later blocking read
  // of one could wait for ever.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return ProbeAnswer::kNo;
  char byte;
  return ReadRetrying(fd.get(), &byte, 1) != -1 ? ProbeAnswer::kYes : Failed(errno);
}

bool CanReadOneByte(const std::string& path) { return ProbeReadOneByte(path) == ProbeAnswer::kYes; }

int ReadFileHead(const std::string& path, void* buffer, int count) {
  if (count < 0) return -1;
  Fd fd(OpenProbe(path, O_RDONLY));
  if (!fd.ok()) return -1;
  auto* out = static_cast<char*>(buffer);
  int total = 0;
  while (total < count) {
    const ssize_t n = ReadRetrying(fd.get(), out + total, static_cast<size_t>(count - total));
    if (n == -1) return -1;
    if (n == 0) break;
    total += static_cast<int>(n);
  }
  return total;
}

bool CanOpenExclusively(const std::string& path) {
  Fd fd(OpenProbe(path, O_RDWR));
  if (!fd.ok()) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return false;
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return false;
  // Both lock kinds are tried: programs use one or the other, and they do
  // not see each other's locks. Ours go away when the descriptor closes.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  whole.l_start = 0;
  whole.l_len = 0;
  whole.l_pid = 0;
  // Only asked, never taken: a record lock taken here would make our close
  // drop every record lock this process holds on the file. The
  // open-file-description form also reports this process's own locks held
  // through other descriptors, as another holder of the file.
  if (::fcntl(fd.get(), F_OFD_GETLK, &whole) != 0) return false;
  return whole.l_type == F_UNLCK;
}

bool HasWriteAccess(const std::string& path) {
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

bool WriteNewFile(const std::string& path, const std::string& bytes, bool* created) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
               0600));
  if (created != nullptr) *created = fd.ok();
  if (!fd.ok()) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace velo::platform
