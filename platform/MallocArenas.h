#pragma once
// The number of glibc malloc arenas a long-lived agent process keeps.

namespace velo::platform {

// Caps the arenas at four. Every transfer starts a dozen threads, and glibc
// gives each thread that finds the arenas busy an arena of its own, up to
// eight per core. Each arena then keeps up to 4 MiB of freed slice buffers
// resident: its top is trimmed only beyond the threshold that freeing the
// 2 MiB slices raised, and malloc_trim leaves the tops of all but the main
// arena alone. Over nine page downloads an idle tray grew from 43 to 69 MiB,
// and over nine page uploads the service from 57 to 74 MiB; with four
// arenas they stayed within 4 MiB, at the same transfer speed.
void LimitMallocArenas();

}  // namespace velo::platform
