/*
 * Parses, creates and guards the small files that hold a port, working through the state file
 * functions so that links are not followed. Owner and mode are checked and changed on the open
 * descriptor, not by path, so they apply to the very entry that was opened.
 */
#include "platform/PortFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/NoFollowFile.h"

namespace velo::platform {

int ParsePortText(const std::string& text) {
  if (text.empty() || text.size() > kMaxPortFileBytes) return 0;
  long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
  }
  // Ten digits make at most 9,999,999,999, which long long holds, so the range check can wait
  // until here; 2147483648 gives 0.
  return value > 0x7FFFFFFF ? 0 : static_cast<int>(value);
}

int ReadPortFile(const std::string& path) {
  if (path.empty()) return 0;
  std::string text;
  if (!ReadStateFile(path, text, nullptr, kMaxPortFileBytes)) return 0;
  return ParsePortText(text);
}

bool CreatePortFile(const std::string& path, uid_t uid, gid_t gid) {
  if (path.empty()) {
    errno = EINVAL;
    return false;
  }
  // O_EXCL: an entry that exists, of any kind, is never opened, so nothing
  // planted there is given away or changed.
  const int fd = OpenStateFile(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return false;
  bool made = true;
  if (::geteuid() == 0 && ::fchown(fd, uid, gid) != 0) made = false;
  if (::fchmod(fd, 0600) != 0) made = false;
  // Saved because close and RemoveStateFile may overwrite errno before the caller reads it.
  const int failure = errno;
  ::close(fd);
  if (!made) {
    // A file its tray cannot write is of no use to it.
    RemoveStateFile(path);
    errno = failure;
  }
  return made;
}

bool PreparePortFolder(const std::string& folder) {
  if (folder.empty()) {
    errno = EINVAL;
    return false;
  }
  if (!CreateStateFolders(folder, 0755)) {
    if (errno == 0) errno = ENOTDIR;
    return false;
  }
  const int fd = OpenStateFile(folder, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  struct stat info {};
  bool ready = ::fstat(fd, &info) == 0;
  // A folder of another account is refused before its mode is touched.
  if (ready && info.st_uid != ::geteuid()) {
    errno = EPERM;
    ready = false;
  }
  if (ready && (info.st_mode & 07777) != kPortFolderMode && ::fchmod(fd, kPortFolderMode) != 0) ready = false;
  const int failure = errno;
  ::close(fd);
  errno = failure;
  return ready;
}

}  // namespace velo::platform
