/*
 * Puts test faults in front of write, pwritev, fsync and rename, and holds the path prefix whose
 * opens are to fail. Each wrapper asks Hits before its system call; a hit returns -1 with errno
 * set and the call is not made. The write wrappers run the hook before that check, so it also sees
 * a write that is about to fail.
 */
#include "platform/FileFaults.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace velo::platform {

namespace {

struct Fault {
  std::atomic<int> armedAt{0};  // 0: not armed
  std::atomic<int> error{0};
  std::atomic<int> calls{0};
};

std::atomic<bool> anyArmed{false};
// Indexed by the value of FileStep, so a new step needs a larger array.
std::array<Fault, 3> faults;

std::atomic<bool> hookSet{false};
std::mutex hookLock;
std::shared_ptr<const std::function<void(size_t)>> writeHook;  // hookLock

void RunWriteHook(size_t count) {
  if (!hookSet.load(std::memory_order_relaxed)) return;
  // The copy keeps the hook alive while it runs outside the lock, so the hook may itself replace
  // or remove the hook.
  std::shared_ptr<const std::function<void(size_t)>> hook;
  {
    std::lock_guard<std::mutex> guard(hookLock);
    hook = writeHook;
  }
  if (hook) (*hook)(count);
}

Fault& Of(FileStep step) { return faults[static_cast<size_t>(step)]; }

std::atomic<bool> opensFailing{false};
std::mutex openLock;
std::string failingPrefix;  // openLock
int failingError = 0;       // openLock

// Counts the call; true (errno set) when it is the armed one.
bool Hits(FileStep step) {
  if (!anyArmed.load(std::memory_order_relaxed)) return false;
  Fault& fault = Of(step);
  // With nth = 2 the calls get 1, 2 and 3, and only the second fails; the count then runs on past
  // armedAt.
  const int call = fault.calls.fetch_add(1) + 1;
  const int armedAt = fault.armedAt.load();
  if (armedAt == 0 || call != armedAt) return false;
  errno = fault.error.load();
  return true;
}

}  // namespace

void FailNthFileStep(FileStep step, int nth, int error) {
  Fault& fault = Of(step);
  fault.calls = 0;
  fault.error = error;
  // Stored after error, so a call that sees the new number also finds its errno.
  fault.armedAt = nth;
  anyArmed = true;
}

void SetWriteHook(std::function<void(size_t count)> hook) {
  std::lock_guard<std::mutex> guard(hookLock);
  writeHook = hook ? std::make_shared<const std::function<void(size_t)>>(std::move(hook)) : nullptr;
  hookSet = writeHook != nullptr;
}

void FailOpensUnder(const std::string& prefix, int error) {
  std::lock_guard<std::mutex> guard(openLock);
  failingPrefix = prefix;
  failingError = error;
  opensFailing = !prefix.empty();
}

int FaultedOpenError(const char* path) {
  if (!opensFailing.load(std::memory_order_relaxed)) return 0;
  std::lock_guard<std::mutex> guard(openLock);
  // A plain text match: "/tmp/a" also covers "/tmp/ab".
  if (failingPrefix.empty() || std::string(path).compare(0, failingPrefix.size(), failingPrefix) != 0) return 0;
  return failingError;
}

void ClearFileFaults() {
  FailOpensUnder(std::string(), 0);
  SetWriteHook({});
  for (Fault& fault : faults) {
    fault.armedAt = 0;
    fault.calls = 0;
  }
  anyArmed = false;
}

int FileStepCount(FileStep step) { return Of(step).calls.load(); }

ssize_t FaultableWrite(int fd, const void* buffer, size_t count) {
  RunWriteHook(count);
  if (Hits(FileStep::kWrite)) return -1;
  return ::write(fd, buffer, count);
}

ssize_t FaultableWriteAt(int fd, const struct iovec* parts, int partCount, off_t offset) {
  size_t total = 0;
  for (int i = 0; i < partCount; ++i) total += parts[i].iov_len;
  RunWriteHook(total);
  if (Hits(FileStep::kWrite)) return -1;
  return ::pwritev(fd, parts, partCount, offset);
}

int FaultableFsync(int fd) {
  if (Hits(FileStep::kFsync)) return -1;
  return ::fsync(fd);
}

int FaultableRename(const char* from, const char* to) {
  if (Hits(FileStep::kRename)) return -1;
  return std::rename(from, to);
}

}  // namespace velo::platform
