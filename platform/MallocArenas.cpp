/*
 * Limits glibc's malloc arenas for the whole process, not per thread.
 */
#include "platform/MallocArenas.h"

#include <malloc.h>

namespace velo::platform {

void LimitMallocArenas() { ::mallopt(M_ARENA_MAX, 4); }

}  // namespace velo::platform
