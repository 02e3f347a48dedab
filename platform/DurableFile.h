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
// On failure errno tells the step that failed (EACCES when the side file
// could not be created for lack of rights, for example). The side file is
// opened as OpenStateFile does (NoFollowFile.h): a link or FIFO planted in its
// place fails with ELOOP or kNotRegularFile and is left alone.
bool ReplaceFileDurably(const std::string& sidePath, const std::string& targetPath,
                        const std::string& bytes, unsigned mode = 0600);

// Creates targetPath holding bytes only when it does not exist yet, so that
// processes racing to create it all end up with the one file that won: the
// bytes go to sidePath (same folder) with the given mode, are flushed to
// disk, and the side file is hard-linked to the target and removed; the
// folder is flushed too, so the new file survives a power cut. False with
// errno EEXIST when the target already existed (it is left untouched), with
// another errno when a step failed.
bool CreateFileDurablyOnce(const std::string& sidePath, const std::string& targetPath,
                           const std::string& bytes, unsigned mode = 0600);

// An exclusive advisory lock on lockPath (created with the given permission
// bits when missing), held for the object's lifetime, so that the
// read-change-write cycles of every process sharing a small store run one at
// a time. The lock file is opened as OpenStateFile does: a link or FIFO in
// its place is an error (Error() is ELOOP or kNotRegularFile), never used.
class ExclusiveFileLock {
 public:
  explicit ExclusiveFileLock(const std::string& lockPath, unsigned mode = 0644);
  ~ExclusiveFileLock();
  ExclusiveFileLock(const ExclusiveFileLock&) = delete;
  ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

  bool Locked() const { return locked_; }
  // errno of the failed open or lock; 0 when locked.
  int Error() const { return error_; }

 private:
  int fd_ = -1;
  bool locked_ = false;
  int error_ = 0;
};

}  // namespace velo::platform
