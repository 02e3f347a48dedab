/*
 * Reads limits as plain numbers and raises the soft descriptor limit to the hard one. A value that
 * is unreadable, not positive or unlimited becomes one large constant, so the minimum taken in
 * ThreadLimit passes over it.
 */
#include "platform/OpenFileLimit.h"

#include <sys/resource.h>

#include <algorithm>
#include <fstream>

namespace velo::platform {
namespace {

constexpr long long kNoLimit = 1LL << 20;

// A number the kernel keeps in a /proc file; nothing (kNoLimit) when it
// cannot be read.
long long KernelNumber(const char* path) {
  std::ifstream file(path);
  long long value = 0;
  if (!(file >> value) || value <= 0) return kNoLimit;
  return value;
}

long long SoftLimit(int resource) {
  rlimit limit{};
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kNoLimit;
  return std::min<long long>(static_cast<long long>(limit.rlim_cur), kNoLimit);
}

}  // namespace

void RaiseOpenFileLimit() {
  rlimit limit{};
  // When the soft limit already equals the hard one, as when both are unlimited, nothing is set.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

long long OpenFileLimit() { return SoftLimit(RLIMIT_NOFILE); }

long long ThreadLimit() {
  return std::min({KernelNumber("/proc/sys/kernel/threads-max"), KernelNumber("/proc/sys/kernel/pid_max"),
                   SoftLimit(RLIMIT_NPROC)});
}

}  // namespace velo::platform
