#include "platform/FileTags.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/NoFollowFile.h"

namespace velo::platform {

namespace {

// Tags are short; a longer value is no tag of ours.
constexpr size_t kMaxTagSize = 4096;

std::string AttributeName(const std::string& name) { return "user." + name; }

bool WriteTags(int fd, const FileTags& tags) {
  for (const auto& [name, value] : tags)
    if (!WriteFileTag(fd, name, value)) return false;
  return true;
}

// The link that names an open descriptor, through which linkat gives an
// unnamed file its name without any privilege.
std::string DescriptorLink(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

bool WriteFileTag(int fd, const std::string& name, const std::string& value) {
  return ::fsetxattr(fd, AttributeName(name).c_str(), value.data(), value.size(), 0) == 0;
}

std::optional<std::string> ReadFileTag(int fd, const std::string& name) {
  std::string value(kMaxTagSize, '\0');
  const ssize_t size = ::fgetxattr(fd, AttributeName(name).c_str(), value.data(), value.size());
  if (size < 0) return std::nullopt;
  value.resize(static_cast<size_t>(size));
  return value;
}

void RemoveFileTag(int fd, const std::string& name) { ::fremovexattr(fd, AttributeName(name).c_str()); }

TaggedFileMade MakeTaggedFileBeneath(const std::string& folder, const std::string& relative, unsigned mode,
                                     const FileTags& tags, bool requireTags) {
  std::string name;
  const int parent = OpenParentInFolder(folder, relative, &name);
  if (parent < 0) return TaggedFileMade::kFailed;
  const auto done = [parent](TaggedFileMade result) {
    const int saved = errno;
    ::close(parent);
    errno = saved;
    return result;
  };
  int file = ::openat(parent, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
  if (file >= 0) {
    // The mode as asked, not narrowed by the umask.
    ::fchmod(file, mode);
    const bool tagged = WriteTags(file, tags);
    if (!tagged && requireTags) {
      // Unnamed, it goes with its descriptor.
      ::close(file);
      return done(TaggedFileMade::kUntaggable);
    }
    const int linked = ::linkat(AT_FDCWD, DescriptorLink(file).c_str(), parent, name.c_str(), AT_SYMLINK_FOLLOW);
    const int linkError = errno;
    ::close(file);
    if (linked == 0) return done(tagged ? TaggedFileMade::kMade : TaggedFileMade::kMadeUntagged);
    if (linkError == EEXIST) {
      errno = EEXIST;
      return done(TaggedFileMade::kPresent);
    }
    // No /proc to link through: made under its name below.
  }
  file = ::openat(parent, name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (file < 0) return done(errno == EEXIST ? TaggedFileMade::kPresent : TaggedFileMade::kFailed);
  ::fchmod(file, mode);
  const bool tagged = WriteTags(file, tags);
  ::close(file);
  if (!tagged && requireTags) {
    ::unlinkat(parent, name.c_str(), 0);
    return done(TaggedFileMade::kUntaggable);
  }
  return done(tagged ? TaggedFileMade::kMade : TaggedFileMade::kMadeUntagged);
}

}  // namespace velo::platform
