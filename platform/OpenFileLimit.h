#pragma once
// The number of descriptors a long-lived agent process may hold open.

namespace velo::platform {

// Raises the soft limit of open descriptors to the hard limit. The local
// servers keep every account's connections open between requests (each
// account within its own bound), and the usual soft limit of 1,024 would let
// a few accounts' connections use up the descriptors that transfers, logs
// and stores need. Nothing in the process uses select(), which could not
// take descriptors past 1,024. Failures are silent: the limit stays.
void RaiseOpenFileLimit();

}  // namespace velo::platform
