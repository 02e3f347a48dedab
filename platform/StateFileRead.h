#pragma once
// Reading the small state files the service keeps (settings, registration,
// options) without being led elsewhere: the file is opened without following
// a symbolic link at its name, without blocking on a FIFO or device, and only
// a regular file is read. The whole content is read, up to a size bound, so a
// file that grew without limit cannot exhaust memory.
#include <cstddef>
#include <string>

namespace velo::platform {

enum class StateFileStatus {
  kRead,        // the bytes were read
  kMissing,     // no such file (or a folder on the way is missing)
  kLink,        // a symbolic link stands at the name
  kNotRegular,  // a folder, FIFO, socket or device stands at the name
  kTooLarge,    // larger than the bound
  kUnreadable,  // open or read failed otherwise (rights, I/O error)
};

// The bound used when none is given: far above any real settings file.
inline constexpr size_t kMaxStateFileBytes = 4 * 1024 * 1024;

// Reads the file at path into *bytes (emptied first). errno-style detail of a
// failure is in *error when given (0 when read).
StateFileStatus ReadStateFile(const std::string& path, std::string* bytes,
                              size_t maxBytes = kMaxStateFileBytes, int* error = nullptr);

// A short English phrase for a status, for log lines: "missing",
// "a symbolic link (not followed)", "not a regular file", "too large",
// "unreadable".
const char* StateFileStatusText(StateFileStatus status);

// What stands at the path itself (a link is not followed): true when nothing
// does. A path whose folder cannot be examined counts as present, so callers
// never write over something they could not look at.
bool StateFileAbsent(const std::string& path);

}  // namespace velo::platform
