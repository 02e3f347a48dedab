#pragma once
// A fault seam in the file layer, for tests: the n-th write, flush to disk or
// rename that CrtFile and DurableFile make from now on fails with a chosen
// errno, so a test can prove that a failure at any step of a file update
// loses nothing and that the work can be resumed afterwards; and the opens
// of chosen paths fail, so a test can show what a job does with files it
// could not open.
//
// The counts are process-wide (every thread's calls count) and each step
// kind has its own. While nothing is armed, a step costs one relaxed atomic
// load. Production code never arms a fault.
#include <sys/types.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <string>

namespace velo::platform {

enum class FileStep { kWrite, kFsync, kRename };

// The nth call (1 = the next one) of the step fails with errno `error`; the
// calls before and after it run normally. Replaces an earlier arming of the
// same step.
void FailNthFileStep(FileStep step, int nth, int error = EIO);
// Disarms every step and resets the counts.
void ClearFileFaults();
// How many calls of the step were made since it was last armed or cleared.
int FileStepCount(FileStep step);
// Runs `hook` in the writing thread before every write the layer makes,
// with the write's byte count, so a test can look at what the other threads
// hold at that moment; an empty hook (or ClearFileFaults) removes it.
void SetWriteHook(std::function<void(size_t count)> hook);

// Every open of a named path (OpenNamedPath, which the file probes and the
// opens with an account's rights go through) whose path starts with
// `prefix` fails with errno `error` from now on, as it would for a process
// out of descriptors (EMFILE); an empty prefix (or ClearFileFaults) lifts
// it. Opens of other paths run normally.
void FailOpensUnder(const std::string& prefix, int error = EMFILE);
// The errno an open of the path must fail with under FailOpensUnder; 0 for
// an open that runs.
int FaultedOpenError(const char* path);

// The layer's own calls, each a plain system call unless a fault hits it.
ssize_t FaultableWrite(int fd, const void* buffer, size_t count);
// A positioned write of the parts one after the other from offset; counts
// as one write (the hook sees the parts' total).
ssize_t FaultableWriteAt(int fd, const struct iovec* parts, int partCount, off_t offset);
int FaultableFsync(int fd);
int FaultableRename(const char* from, const char* to);

// RAII form for tests: arms in the constructor, clears in the destructor.
class ScopedFileFault {
 public:
  ScopedFileFault(FileStep step, int nth, int error = EIO) { FailNthFileStep(step, nth, error); }
  ~ScopedFileFault() { ClearFileFaults(); }
  ScopedFileFault(const ScopedFileFault&) = delete;
  ScopedFileFault& operator=(const ScopedFileFault&) = delete;
};

class ScopedOpenFault {
 public:
  explicit ScopedOpenFault(const std::string& prefix, int error = EMFILE) { FailOpensUnder(prefix, error); }
  ~ScopedOpenFault() { FailOpensUnder(std::string()); }
  ScopedOpenFault(const ScopedOpenFault&) = delete;
  ScopedOpenFault& operator=(const ScopedOpenFault&) = delete;
};

class ScopedWriteHook {
 public:
  explicit ScopedWriteHook(std::function<void(size_t count)> hook) { SetWriteHook(std::move(hook)); }
  ~ScopedWriteHook() { SetWriteHook({}); }
  ScopedWriteHook(const ScopedWriteHook&) = delete;
  ScopedWriteHook& operator=(const ScopedWriteHook&) = delete;
};

}  // namespace velo::platform
