#pragma once
// Replacing a small file so that a failed or interrupted write never loses it:
// the new bytes go to a side file next to the target, are flushed to disk,
// and the side file is then renamed over the target in one step. A reader
// sees either the old file or the new one, never a part of either.
#include <string>

namespace velo::platform {

// Writes bytes to sidePath (created or truncated, with the given permission
// bits, which are applied even when the side file already existed), flushes
// it, renames it over targetPath and flushes the folder that holds them.
// sidePath must be in the same folder (one file system) as targetPath.
// True when the target holds the new bytes. On failure the side file is
// removed and the target is left as it was.
bool ReplaceFileDurably(const std::string& sidePath, const std::string& targetPath,
                        const std::string& bytes, unsigned mode = 0600);

}  // namespace velo::platform
