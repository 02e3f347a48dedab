#pragma once
// Which files of a monitored folder a job sends ("send-filetype"). The values
// travel in stored records as plain integers, so they are fixed.
#include <cstdint>

enum eSpecificFile : int32_t {
  SPECIFIC_FILE_NONE = 0,       // no filter
  SPECIFIC_FILE_SIZE = 1,       // "size"
  SPECIFIC_FILE_NEW = 2,        // "new"
  SPECIFIC_FILE_NAME = 3,       // "name"
  SPECIFIC_FILE_INTEGRITY = 4,
  SPECIFIC_FILE_REAL_TIME = 5,  // "realTime"
};
