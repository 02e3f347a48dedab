#include "platform/NoFollowFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/FileFaults.h"
#include "platform/VeloRoot.h"

namespace velo::platform {

namespace fs = std::filesystem;

namespace {

// Closes a descriptor on every way out unless released.
class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// The names of a relative path, "" and "." dropped. False for ".." and for
// absolute paths, which would lead out of the folder.
bool SplitRelative(const std::string& relative, std::vector<std::string>& names) {
  if (!relative.empty() && relative.front() == '/') return false;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    const std::string name = relative.substr(start, end - start);
    if (name == "..") return false;
    if (!name.empty() && name != ".") names.push_back(name);
    start = end + 1;
  }
  return true;
}

// SplitRelative with the errno of a refusal: EXDEV for a path leading out,
// EINVAL for one without a name.
bool NamesOf(const std::string& relative, std::vector<std::string>& names) {
  if (!SplitRelative(relative, names)) {
    errno = EXDEV;
    return false;
  }
  if (names.empty()) {
    errno = EINVAL;
    return false;
  }
  return true;
}

// The flags every open here carries: no link at the end, no wait on a FIFO or
// device, no controlling terminal, nothing inherited by started programs.
int OpenFlags(int flags) { return flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC; }

// Checks the type of what was opened and puts the descriptor back into
// blocking mode (unless keepNonBlocking). Closes it and sets errno on refusal.
int Accept(int fd, int flags, bool keepNonBlocking = false) {
  if (fd < 0) {
    // A FIFO without a reader (opened for writing) or a socket answers ENXIO
    // to a non-blocking open: not a regular file either way.
    if (errno == ENXIO) errno = kNotRegularFile;
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int failure = errno;
    ::close(fd);
    errno = failure;
    return -1;
  }
  const bool wanted = (flags & O_DIRECTORY) ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  if (!wanted) {
    ::close(fd);
    errno = kNotRegularFile;
    return -1;
  }
  if (keepNonBlocking) return fd;
  const int status = ::fcntl(fd, F_GETFL);
  if (status == -1 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1) {
    const int failure = errno;
    ::close(fd);
    errno = failure;
    return -1;
  }
  return fd;
}

// A name that the kernel refused to open through O_NOFOLLOW with ENOTDIR or
// ELOOP: tell a link from a plain mismatch, so the error says what was found.
int LinkOr(int dirFd, const std::string& name, int failure) {
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return ELOOP;
  return failure;
}

// Opens the folder `name` inside dirFd, never through a link (ELOOP then).
int OpenSubFolder(int dirFd, const std::string& name) {
  int fd;
  do {
    fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd == -1 && errno == EINTR);
  if (fd == -1 && (errno == ENOTDIR || errno == ELOOP)) errno = LinkOr(dirFd, name, errno);
  return fd;
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string joined;
  for (const auto& name : names) {
    if (!joined.empty()) joined += '/';
    joined += name;
  }
  return joined;
}

// Set once the kernel answered that it has no openat2.
std::atomic<bool> g_noOpenat2{false};

int TryOpenat2(int folderFd, const std::string& joined, int flags, unsigned mode) {
  open_how how{};
  how.flags = static_cast<uint64_t>(OpenFlags(flags));
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  int attempts = 0;
  do {
    fd = ::syscall(SYS_openat2, folderFd, joined.c_str(), &how, sizeof how);
    // EAGAIN: a rename raced with the walk; the kernel asks for a retry.
  } while (fd == -1 && (errno == EINTR || (errno == EAGAIN && ++attempts < 16)));
  return static_cast<int>(fd);
}

}  // namespace

int OpenBeneathByComponents(int folderFd, const std::string& relative, int flags, unsigned mode) {
  std::vector<std::string> names;
  if (!NamesOf(relative, names)) return -1;
  OwnedFd current;
  int dirFd = folderFd;
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    const int next = OpenSubFolder(dirFd, names[i]);
    if (next == -1) return -1;
    current.reset(next);
    dirFd = next;
  }
  int fd;
  do {
    fd = ::openat(dirFd, names.back().c_str(), OpenFlags(flags), static_cast<mode_t>(mode));
  } while (fd == -1 && errno == EINTR);
  if (fd == -1 && (errno == ENOTDIR || errno == ELOOP)) errno = LinkOr(dirFd, names.back(), errno);
  return Accept(fd, flags);  // also maps ENXIO
}

int OpenBeneath(int folderFd, const std::string& relative, int flags, unsigned mode) {
  std::vector<std::string> names;
  if (!NamesOf(relative, names)) return -1;
  if (!g_noOpenat2.load(std::memory_order_relaxed)) {
    const int fd = TryOpenat2(folderFd, JoinNames(names), flags, mode);
    if (fd != -1 || errno != ENOSYS) return Accept(fd, flags);
    g_noOpenat2.store(true, std::memory_order_relaxed);
  }
  return OpenBeneathByComponents(folderFd, relative, flags, mode);
}

namespace {

bool OnProcFileSystem(int fd) {
  struct statfs info {};
  return ::fstatfs(fd, &info) == 0 && info.f_type == PROC_SUPER_MAGIC;
}

// Accept for a named path: files of /proc are no files either (their
// contents are the reading thread's process, which is the service), and the
// descriptor stays non-blocking when the caller asked for that.
int AcceptNamed(int fd, int flags) {
  if (fd >= 0 && OnProcFileSystem(fd)) {
    ::close(fd);
    errno = ELOOP;
    return -1;
  }
  return Accept(fd, flags, (flags & O_NONBLOCK) != 0);
}

// The names of a path in order, "" and "." dropped ("..", kept, is resolved
// as the kernel does, against the folder reached so far).
void AppendNames(const std::string& path, std::deque<std::string>& names, bool front) {
  std::vector<std::string> found;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string name = path.substr(start, end - start);
    if (!name.empty() && name != ".") found.push_back(std::move(name));
    start = end + 1;
  }
  if (front)
    names.insert(names.begin(), found.begin(), found.end());
  else
    names.insert(names.end(), found.begin(), found.end());
}

int OpenStart(bool absolute) {
  return ::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// What a walk of a named path hands back: a descriptor opened with the
// caller's flags and checked as a named file (AcceptNamed), or an O_PATH
// descriptor of any kind of entry, checked only for lying outside /proc.
enum class NamedEnd { kFile, kEntry };

// A named entry that lies on /proc is refused as the kernel's links are.
int AcceptNamedEntry(int fd) {
  if (fd >= 0 && OnProcFileSystem(fd)) {
    ::close(fd);
    errno = ELOOP;
    return -1;
  }
  return fd;
}

int AcceptEnd(int fd, int flags, NamedEnd end) {
  return end == NamedEnd::kEntry ? AcceptNamedEntry(fd) : AcceptNamed(fd, flags);
}

// Each name resolved in turn, links read and followed by hand (the last
// one only when followLast), and nothing inside /proc reached at all.
int WalkNamedPath(const std::string& path, int flags, unsigned mode, bool followLast, NamedEnd end) {
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  std::deque<std::string> names;
  AppendNames(path, names, false);
  OwnedFd dir(OpenStart(path.front() == '/'));
  if (dir.get() < 0) return -1;
  int links = 0;
  std::vector<char> target(PATH_MAX + 1);
  while (!names.empty()) {
    if (OnProcFileSystem(dir.get())) {
      errno = ELOOP;
      return -1;
    }
    const std::string name = names.front();
    names.pop_front();
    const bool last = names.empty();
    struct stat st {};
    if ((!last || followLast) && ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      // As the kernel: at most 40 links on one walk.
      if (++links > 40) {
        errno = ELOOP;
        return -1;
      }
      const ssize_t length = ::readlinkat(dir.get(), name.c_str(), target.data(), target.size());
      if (length < 0) return -1;
      if (static_cast<size_t>(length) >= target.size()) {
        errno = ENAMETOOLONG;
        return -1;
      }
      const std::string text(target.data(), static_cast<size_t>(length));
      if (!text.empty() && text.front() == '/') {
        dir.reset(OpenStart(true));
        if (dir.get() < 0) return -1;
      }
      AppendNames(text, names, true);
      continue;
    }
    if (last) {
      int fd;
      do {
        fd = ::openat(dir.get(), name.c_str(), OpenFlags(flags), static_cast<mode_t>(mode));
      } while (fd == -1 && errno == EINTR);
      return AcceptEnd(fd, flags, end);
    }
    const int next = ::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -1;
    dir.reset(next);
  }
  // Only folders were named ("/", "a/.."): the folder reached itself.
  int fd;
  do {
    fd = ::openat(dir.get(), ".", (flags & ~(O_CREAT | O_EXCL)) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd == -1 && errno == EINTR);
  return AcceptEnd(fd, flags, end);
}

// openat2 from the working folder with the kernel's links refused; -1 with
// ENOSYS where the kernel has no openat2.
int OpenNamedAt2(const std::string& path, uint64_t flags, unsigned mode) {
  if (g_noOpenat2.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  open_how how{};
  how.flags = flags;
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_NO_MAGICLINKS;
  long fd;
  int attempts = 0;
  do {
    fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  } while (fd == -1 && (errno == EINTR || (errno == EAGAIN && ++attempts < 16)));
  if (fd == -1 && errno == ENOSYS) g_noOpenat2.store(true, std::memory_order_relaxed);
  return static_cast<int>(fd);
}

// What a look at a named entry answers when the kernel or the walk refused
// its way: a path through the kernel's links or onto /proc is no entry of
// the asker's, so it reads as one that is not there.
int EntryOrMissing(int fd) {
  if (fd == -1 && errno == ELOOP) errno = ENOENT;
  return fd;
}

}  // namespace

int OpenNamedPathByComponents(const std::string& path, int flags, unsigned mode) {
  return WalkNamedPath(path, flags, mode, true, NamedEnd::kFile);
}

int OpenNamedPath(const std::string& path, int flags, unsigned mode) {
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  if (const int fault = FaultedOpenError(path.c_str()); fault != 0) {
    errno = fault;
    return -1;
  }
  const int fd = OpenNamedAt2(path, static_cast<uint64_t>(flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC), mode);
  if (fd != -1 || errno != ENOSYS) return AcceptNamed(fd, flags);
  return OpenNamedPathByComponents(path, flags, mode);
}

int OpenNamedEntryByComponents(const std::string& path, bool followLast) {
  return EntryOrMissing(WalkNamedPath(path, O_PATH, 0, followLast, NamedEnd::kEntry));
}

int OpenNamedEntry(const std::string& path, bool followLast) {
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  const int fd = OpenNamedAt2(path, O_PATH | O_CLOEXEC | (followLast ? 0 : O_NOFOLLOW), 0);
  if (fd != -1 || errno != ENOSYS) return EntryOrMissing(AcceptNamedEntry(fd));
  return OpenNamedEntryByComponents(path, followLast);
}

int OpenFolder(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd == -1 && errno == EINTR);
  return fd;
}

int OpenInFolder(const std::string& folder, const std::string& relative, int flags, unsigned mode) {
  OwnedFd base(OpenFolder(folder));
  if (base.get() < 0) return -1;
  return OpenBeneath(base.get(), relative, flags, mode);
}

namespace {

// The folder of a relative path opened below base (base itself when the path
// has one name) and the path's last name.
int OpenParentBeneath(int base, const std::string& relative, std::string& name) {
  std::vector<std::string> names;
  if (!NamesOf(relative, names)) return -1;
  name = names.back();
  names.pop_back();
  if (names.empty()) return ::fcntl(base, F_DUPFD_CLOEXEC, 0);
  return OpenBeneath(base, JoinNames(names), O_RDONLY | O_DIRECTORY);
}

}  // namespace

int OpenParentInFolder(const std::string& folder, const std::string& relative, std::string* name) {
  OwnedFd base(OpenFolder(folder));
  if (base.get() < 0) return -1;
  return OpenParentBeneath(base.get(), relative, *name);
}

namespace {

// Copies every byte of in to out from the start; false with errno on a
// read or write failure.
bool CopyAll(int in, int out) {
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out, buffer.data() + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return false;
      done += put;
    }
  }
}

}  // namespace

bool MoveAcrossFileSystems(int fromFolder, const std::string& fromName, int toFolder, const std::string& toName,
                           unsigned mode) {
  OwnedFd in(::openat(fromFolder, fromName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) return false;
  // A temporary name beside the target, so the target is replaced in one
  // step only once every byte is on the target's file system.
  static std::atomic<unsigned> counter{0};
  std::string temporary;
  OwnedFd out;
  for (int attempt = 0; attempt < 100 && out.get() < 0; ++attempt) {
    temporary = "." + toName + "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".part";
    out.reset(::openat(toFolder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (out.get() < 0 && errno != EEXIST) return false;
  }
  if (out.get() < 0) return false;
  const auto discard = [&] {
    const int saved = errno;
    ::unlinkat(toFolder, temporary.c_str(), 0);
    errno = saved;
    return false;
  };
  // The source's own mode, not narrowed by the service's umask.
  if (::fchmod(out.get(), static_cast<mode_t>(mode)) != 0 || !CopyAll(in.get(), out.get()) ||
      ::fsync(out.get()) != 0)
    return discard();
  if (::close(out.release()) != 0) return discard();
  if (::renameat(toFolder, temporary.c_str(), toFolder, toName.c_str()) != 0) return discard();
  ::fsync(toFolder);
  // The copy is in place; a source that cannot be removed is left behind
  // rather than the move reported as failed.
  ::unlinkat(fromFolder, fromName.c_str(), 0);
  return true;
}

bool RenameBeneath(const std::string& folder, const std::string& from, const std::string& to) {
  OwnedFd base(OpenFolder(folder));
  if (base.get() < 0) return false;
  std::string fromName, toName;
  OwnedFd fromParent(OpenParentBeneath(base.get(), from, fromName));
  if (fromParent.get() < 0) return false;
  OwnedFd toParent(OpenParentBeneath(base.get(), to, toName));
  if (toParent.get() < 0) return false;
  struct stat st {};
  if (::fstatat(fromParent.get(), fromName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISLNK(st.st_mode) ? ELOOP : kNotRegularFile;
    return false;
  }
  // An empty file at the target (the name a download keeps for its file) is
  // swapped with the moved file and then removed under the moved file's
  // old name, not replaced: a rename that replaces a file makes ext4
  // (auto_da_alloc) allocate and start writing every byte of the moved file
  // still held in memory, and the next flush of any file on that file
  // system then waits for all of them. Measured with 1 GiB: 0.2 to 0.4 s in
  // the rename and 0.5 s in a one-byte fdatasync after it, against none.
  // Where the swap is refused (a file system without it, a target that is
  // gone) the rename below replaces as before.
  struct stat target {};
  if (::fstatat(toParent.get(), toName.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(target.st_mode) &&
      target.st_size == 0 &&
      ::renameat2(fromParent.get(), fromName.c_str(), toParent.get(), toName.c_str(), RENAME_EXCHANGE) == 0) {
    ::unlinkat(fromParent.get(), fromName.c_str(), 0);
    return true;
  }
  if (::renameat(fromParent.get(), fromName.c_str(), toParent.get(), toName.c_str()) == 0) return true;
  if (errno != EXDEV) return false;
  return MoveAcrossFileSystems(fromParent.get(), fromName, toParent.get(), toName, st.st_mode & 07777);
}

namespace {

// Splits a state path into the folder trusted as given and the part below it
// that must hold no link: below VELOTRA_ROOT the root is trusted, elsewhere
// the folder holding the entry.
void SplitStatePath(const std::string& path, std::string& base, std::string& relative) {
  const fs::path full = fs::path(path).lexically_normal();
  const fs::path root = VeloRoot().lexically_normal();
  if (full.is_absolute() && root.is_absolute()) {
    auto f = full.begin();
    auto r = root.begin();
    for (; r != root.end() && f != full.end(); ++r, ++f) {
      if (r->empty()) continue;  // a trailing "/" of the root
      if (*r != *f) break;
    }
    while (r != root.end() && r->empty()) ++r;
    if (r == root.end() && f != full.end()) {
      base = root.string();
      fs::path rest;
      for (; f != full.end(); ++f) rest /= *f;
      relative = rest.string();
      return;
    }
  }
  base = full.has_parent_path() ? full.parent_path().string() : std::string(".");
  relative = full.filename().string();
}

}  // namespace

int OpenStateFile(const std::string& path, int flags, unsigned mode) {
  std::string base, relative;
  SplitStatePath(path, base, relative);
  return OpenInFolder(base, relative, flags, mode);
}

int PrepareStateFile(const std::string& path, bool create, unsigned mode) {
  const fs::path full(path);
  const std::string name = full.filename().string();
  if (name.empty() || name == "." || name == ".." || !full.has_parent_path()) {
    errno = EINVAL;
    return -1;
  }
  OwnedFd folder(OpenStateFile(full.parent_path().string(), O_RDONLY | O_DIRECTORY));
  if (folder.get() < 0) return -1;
  struct stat st {};
  if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) {
      errno = ELOOP;
      return -1;
    }
    if (!S_ISREG(st.st_mode)) {
      errno = kNotRegularFile;
      return -1;
    }
    return 0;
  }
  if (errno != ENOENT || !create) return -1;
  // A new file: nobody holds a lock on it yet, so closing it drops none.
  OwnedFd made(::openat(folder.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(mode)));
  if (made.get() < 0 && errno != EEXIST) return -1;
  return made.get() >= 0 ? 0 : PrepareStateFile(path, false, mode);
}

bool CreateStateFolders(const std::string& path, unsigned mode) {
  std::string base, relative;
  SplitStatePath(path, base, relative);
  std::error_code ec;
  if (!fs::is_directory(base, ec)) fs::create_directories(base, ec);
  OwnedFd current(OpenFolder(base));
  if (current.get() < 0) return false;
  std::vector<std::string> names;
  if (!SplitRelative(relative, names)) {
    errno = EXDEV;
    return false;
  }
  for (const auto& name : names) {
    if (::mkdirat(current.get(), name.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
      return false;
    const int next = OpenSubFolder(current.get(), name);
    if (next == -1) return false;
    current.reset(next);
  }
  return true;
}

namespace {

bool RemoveStateEntry(const std::string& path, int flags) {
  std::string base, relative;
  SplitStatePath(path, base, relative);
  OwnedFd folder(OpenFolder(base));
  if (folder.get() < 0) return errno == ENOENT;
  std::string name;
  OwnedFd parent(OpenParentBeneath(folder.get(), relative, name));
  if (parent.get() < 0) return errno == ENOENT;
  return ::unlinkat(parent.get(), name.c_str(), flags) == 0 || errno == ENOENT;
}

}  // namespace

bool RemoveStateFile(const std::string& path) { return RemoveStateEntry(path, 0); }

bool RemoveEmptyStateFolder(const std::string& path) { return RemoveStateEntry(path, AT_REMOVEDIR); }

bool ReadStateFile(const std::string& path, std::string& bytes, int* error, size_t maxBytes) {
  bytes.clear();
  OwnedFd fd(OpenStateFile(path, O_RDONLY));
  const auto fail = [&](int failure) {
    bytes.clear();
    if (error != nullptr) *error = failure;
    return false;
  };
  if (fd.get() < 0) return fail(errno);
  // On the heap: callers include the embedded HTTP server's worker
  // threads, whose stacks are small.
  std::vector<char> buffer(65536);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<size_t>(n) > maxBytes) return fail(EFBIG);
    bytes.append(buffer.data(), static_cast<size_t>(n));
  }
  if (error != nullptr) *error = 0;
  return true;
}

void RemoveRegularFilesBeneath(const std::string& folder, const std::string& relative,
                               const std::function<void(const std::string& path, int error)>& onRefused) {
  const std::string top = relative.empty() ? folder : folder + "/" + relative;
  const int topFd = OpenInFolder(folder, relative, O_RDONLY | O_DIRECTORY);
  if (topFd < 0) {
    if (errno != ENOENT) onRefused(top, errno);
    return;
  }
  // Folders still to list, each with its path for the reports; a loop rather
  // than recursion, so a deep hostile tree cannot exhaust the stack.
  std::vector<std::pair<int, std::string>> pending{{topFd, top}};
  while (!pending.empty()) {
    auto [dirFd, path] = pending.back();
    pending.pop_back();
    DIR* listing = ::fdopendir(dirFd);
    if (listing == nullptr) {
      onRefused(path, errno);
      ::close(dirFd);
      continue;
    }
    while (const dirent* entry = ::readdir(listing)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string entryPath = path + "/" + name;
      struct stat st {};
      if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone
      if (S_ISLNK(st.st_mode)) {
        onRefused(entryPath, ELOOP);
      } else if (S_ISREG(st.st_mode)) {
        ::unlinkat(dirFd, name.c_str(), 0);  // a failure skips this file
      } else if (S_ISDIR(st.st_mode)) {
        const int sub = OpenSubFolder(dirFd, name);
        if (sub >= 0)
          pending.emplace_back(sub, entryPath);
        else
          onRefused(entryPath, errno);
      }
    }
    ::closedir(listing);  // closes dirFd too
  }
}

std::string DescribeOpenError(int error) {
  switch (error) {
    case ELOOP:
      return "is a symbolic link or lies below one; links are not followed here";
    case kNotRegularFile:
      return "is not a regular file";
    case EXDEV:
      return "leads outside its folder";
    case EFBIG:
      return "is larger than a state file can be";
    default:
      return std::error_code(error, std::generic_category()).message();
  }
}

}  // namespace velo::platform
