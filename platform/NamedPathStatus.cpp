/*
 * Answers each question from one descriptor obtained through OpenNamedEntry, so a path swapped
 * meanwhile cannot mix two entries in one answer. StatNamedPath opens, examines and closes;
 * NamedStatus and NamedFileSize build on it, and NamedExists on NamedStatus. NamedIsEmpty keeps
 * its descriptor open longer because a folder must also be listed.
 */
#include "platform/NamedPathStatus.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/NoFollowFile.h"

namespace velo::platform {

namespace fs = std::filesystem;

namespace {

// The entry's descriptor, closed on every way out.
class Entry {
 public:
  Entry(const std::string& path, bool followLast) : fd_(OpenNamedEntry(path, followLast)) {}
  ~Entry() {
    if (fd_ >= 0) ::close(fd_);
  }
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  int get() const { return fd_; }

  // When the open failed, fstat is not tried, so errno still holds the reason from opening.
  bool Stat(struct stat* info) const { return fd_ >= 0 && ::fstat(fd_, info) == 0; }

 private:
  const int fd_;
};

fs::file_type TypeOf(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return fs::file_type::regular;
    case S_IFDIR:
      return fs::file_type::directory;
    case S_IFLNK:
      return fs::file_type::symlink;
    case S_IFBLK:
      return fs::file_type::block;
    case S_IFCHR:
      return fs::file_type::character;
    case S_IFIFO:
      return fs::file_type::fifo;
    case S_IFSOCK:
      return fs::file_type::socket;
    default:
      return fs::file_type::unknown;
  }
}

std::error_code LastError() { return std::error_code(errno, std::generic_category()); }

// Whether the folder open as an O_PATH descriptor has no entries.
bool FolderIsEmpty(int entryFd, std::error_code& ec) {
  // An O_PATH descriptor cannot be read, so "." is opened relative to it, which reaches the same
  // folder without walking the path again.
  const int fd = ::openat(entryFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    ec = LastError();
    return false;
  }
  // On success the stream owns fd and closedir closes it; on failure fd is still ours to close.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ec = LastError();
    ::close(fd);
    return false;
  }
  bool empty = true;
  for (;;) {
    // readdir returns null both at the end and on an error; clearing errno before each call tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) ec = LastError();
      break;
    }
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  ::closedir(dir);
  // Expects ec to be clear on entry, as NamedIsEmpty leaves it. A listing that broke off is not
  // reported as empty.
  return !ec && empty;
}

}  // namespace

bool StatNamedPath(const std::string& path, struct stat* info, bool followLast) {
  const Entry entry(path, followLast);
  return entry.Stat(info);
}

fs::file_status NamedStatus(const std::string& path, std::error_code& ec, bool followLast) {
  ec.clear();
  struct stat info {};
  if (!StatNamedPath(path, &info, followLast)) {
    // ENOTDIR counts as missing too: a path that continues below a regular file names nothing.
    const bool missing = errno == ENOENT || errno == ENOTDIR;
    ec = LastError();
    return fs::file_status(missing ? fs::file_type::not_found : fs::file_type::none);
  }
  // The mask keeps the permission, set-id and sticky bits and drops the type: 0100644 becomes
  // 0644.
  return fs::file_status(TypeOf(info.st_mode), static_cast<fs::perms>(info.st_mode & 07777));
}

bool NamedExists(const std::string& path, std::error_code& ec) {
  const fs::file_status status = NamedStatus(path, ec);
  // not_found is a known status, so a missing path passes on to have ec cleared; file_type::none
  // stops here with ec kept.
  if (!fs::status_known(status)) return false;
  ec.clear();
  return fs::exists(status);
}

std::uintmax_t NamedFileSize(const std::string& path, std::error_code& ec) {
  ec.clear();
  struct stat info {};
  if (!StatNamedPath(path, &info)) {
    ec = LastError();
  } else if (S_ISREG(info.st_mode)) {
    return static_cast<std::uintmax_t>(info.st_size);
  } else {
    // Folders and special files have no size to give; they share the final -1 with failed looks,
    // so callers must check ec.
    ec = std::make_error_code(S_ISDIR(info.st_mode) ? std::errc::is_a_directory : std::errc::not_supported);
  }
  return static_cast<std::uintmax_t>(-1);
}

bool NamedIsEmpty(const std::string& path, std::error_code& ec) {
  ec.clear();
  // Held for the whole call so that the type check and the folder listing concern the same entry.
  const Entry entry(path, true);
  struct stat info {};
  if (!entry.Stat(&info)) {
    ec = LastError();
    return false;
  }
  if (S_ISDIR(info.st_mode)) return FolderIsEmpty(entry.get(), ec);
  if (S_ISREG(info.st_mode)) return info.st_size == 0;
  ec = std::make_error_code(std::errc::not_supported);
  return false;
}

}  // namespace velo::platform
