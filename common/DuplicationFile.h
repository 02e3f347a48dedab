#pragma once
// What a job does with a target file that already exists. The values travel
// in requests and stored records as plain integers, so they are fixed.
#include <cstdint>

enum eDuplicationFile : int32_t {
  DUPLICATION_NUMBERING = 0,  // keep both: the new file gets a numbered name
  DUPLICATION_OVERWRITE = 1,
  DUPLICATION_RELAY = 2,      // continue an earlier partial file
  DUPLICATION_NOSEND = 3,
  DUPLICATION_CONFIRM = 4,
};
