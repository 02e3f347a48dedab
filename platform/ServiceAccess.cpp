#include "platform/ServiceAccess.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace velo::platform {

namespace {

mode_t FolderMode(bool groupRead) { return groupRead ? 0750 : 0700; }

// Whether a folder's mode is the service's to set. A folder of another
// account, or a shared one with the sticky bit (such as /tmp), was not made
// by the service for itself; tightening it would break whoever shares it.
bool FolderIsOurs(const struct stat& st) {
  return st.st_uid == ::geteuid() && (st.st_mode & S_ISVTX) == 0;
}

mode_t FileMode(mode_t old, bool groupRead) {
  mode_t mode = groupRead ? 0640 : 0600;
  if (old & S_IXUSR) mode |= groupRead ? (S_IXUSR | S_IXGRP) : S_IXUSR;
  return mode;
}

std::vector<std::string> EntryNames(int dirFd) {
  std::vector<std::string> names;
  const int copy = ::dup(dirFd);
  if (copy == -1) return names;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return names;
  }
  while (const dirent* e = ::readdir(dir))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.emplace_back(e->d_name);
  ::closedir(dir);
  return names;
}

// Names are read first and the listing closed, so one descriptor per level
// is open during the walk.
void Walk(int dirFd, bool groupRead) {
  for (const auto& name : EntryNames(dirFd)) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      // AT_SYMLINK_NOFOLLOW: an entry swapped for a link meanwhile is refused.
      ::fchmodat(dirFd, name.c_str(), FileMode(st.st_mode, groupRead), AT_SYMLINK_NOFOLLOW);
    } else if (S_ISDIR(st.st_mode)) {
      // Changed before it is opened, so a folder the owner had shut can be walked.
      if (FolderIsOurs(st)) ::fchmodat(dirFd, name.c_str(), FolderMode(groupRead), AT_SYMLINK_NOFOLLOW);
      const int child =
          ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child == -1) continue;
      Walk(child, groupRead);
      ::close(child);
    }
  }
}

}  // namespace

void SetServiceAccess(const std::string& path, bool recursive, bool groupRead) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISLNK(st.st_mode)) {
    // A folder reached through a link (a data folder kept elsewhere) is
    // still the service's folder; a file is never changed through a link.
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  }
  if (S_ISREG(st.st_mode)) {
    ::fchmodat(AT_FDCWD, path.c_str(), FileMode(st.st_mode, groupRead), AT_SYMLINK_NOFOLLOW);
    return;
  }
  if (!S_ISDIR(st.st_mode)) return;
  if (FolderIsOurs(st)) ::chmod(path.c_str(), FolderMode(groupRead));
  if (!recursive) return;
  const int top = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top == -1) return;
  Walk(top, groupRead);
  ::close(top);
}

}  // namespace velo::platform
