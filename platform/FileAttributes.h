#pragma once
// File attributes as GetFileAttributesW answered them, from the file's own
// status (links not followed, as Windows reads a link's own attributes):
//   directory  the path is a folder
//   readonly   no write permission bit at all
//   hidden     the name starts with "."
//   system     the path was marked as a system file (MarkSystemFile); POSIX
//              has no such bit, so the layer keeps the marks itself
//   normal     a file with none of the above
// A path that cannot be examined gives kInvalidFileAttributes (every bit
// set), as Windows does. Paths are UTF-8.
#include <cstdint>
#include <string>

namespace velo::platform {

inline constexpr uint32_t kFileAttributeReadonly = 0x1;
inline constexpr uint32_t kFileAttributeHidden = 0x2;
inline constexpr uint32_t kFileAttributeSystem = 0x4;
inline constexpr uint32_t kFileAttributeDirectory = 0x10;
inline constexpr uint32_t kFileAttributeNormal = 0x80;
inline constexpr uint32_t kInvalidFileAttributes = 0xFFFFFFFFu;

uint32_t GetFileAttributes(const std::string& path);

// Marks (or unmarks) the exact path as a system file for GetFileAttributes.
// Safe from any thread.
void MarkSystemFile(const std::string& path, bool system);

}  // namespace velo::platform
