#pragma once
// Small named values kept with a file: user extended attributes
// ("user.<name>"), where the file system keeps them (ext4, xfs, btrfs,
// tmpfs and most others on Linux; not FAT or exFAT).
//
// A download marks the files it makes with them, so that a later run of the
// same transfer knows them as its own even when every record of the first
// run is gone (CDownloadFileInfo::CreateTargetFiles). The values are not
// secret: whoever may read the file may read them.
//
// Each call works on an open descriptor or below a folder as OpenBeneath
// opens it (no link followed, nothing outside the folder); errno tells why a
// call failed.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velo::platform {

using FileTags = std::vector<std::pair<std::string, std::string>>;

// Sets the tag `name` of the open file to `value`; false with errno
// (ENOTSUP: the file system keeps no tags).
bool WriteFileTag(int fd, const std::string& name, const std::string& value);
// The tag's value; nothing when the file has no such tag or no tags can be
// read.
std::optional<std::string> ReadFileTag(int fd, const std::string& name);
// Removes the tag when the file has it.
void RemoveFileTag(int fd, const std::string& name);

enum class TaggedFileMade {
  kMade,          // made, carrying every tag
  kMadeUntagged,  // made, but the file system keeps no tags: it has none
  kUntaggable,    // not made: the tags were required and cannot be kept
  kPresent,       // an entry of that name was there; left as it is
  kFailed,        // nothing made; errno tells why
};

// Makes the empty regular file `relative` below `folder` with `mode` when no
// entry of that name is there, carrying `tags` from the moment its name
// appears: it is made unnamed in its folder, tagged, then linked in under
// its name, so a process killed at any point leaves either no file or a
// tagged one. Where the file system makes no unnamed files, it is made
// under its name and tagged at once. With requireTags, a file that cannot
// carry its tags is not made (or removed again at once).
TaggedFileMade MakeTaggedFileBeneath(const std::string& folder, const std::string& relative, unsigned mode,
                                     const FileTags& tags, bool requireTags);

}  // namespace velo::platform
