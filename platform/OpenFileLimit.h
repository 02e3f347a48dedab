#pragma once
// The number of descriptors and threads a long-lived agent process may hold.

namespace velo::platform {

// Raises the soft limit of open descriptors to the hard limit. The local
// servers keep every account's connections open between requests (each
// account within its own bound), and the usual soft limit of 1,024 would let
// a few accounts' connections use up the descriptors that transfers, logs
// and stores need. Nothing in the process uses select(), which could not
// take descriptors past 1,024. Failures are silent: the limit stays.
void RaiseOpenFileLimit();

// The descriptors the process may hold open now (its soft limit); an
// unlimited or unreadable limit reads as 1,048,576, the kernel's usual
// ceiling (fs.nr_open).
long long OpenFileLimit();

// The threads the process may hope to run: the least of the kernel's
// thread and process-id ceilings (kernel.threads-max, kernel.pid_max),
// which every process of the machine shares, and the process's own
// RLIMIT_NPROC. One that cannot be read does not count.
long long ThreadLimit();

}  // namespace velo::platform
