#pragma once
// Speed tables of the job options: bands of measured speed (MiB per second)
// mapped to a value (a session count or a slice size factor). The job
// manager picks the band; here is only their form and JSON reading/writing.
#include <cstdint>
#include <vector>

#include "common/JsonValue.h"

struct SpeedRange {
  double minMBytePerSecond = 0;
  double maxMBytePerSecond = 99999;
  int32_t value = 0;
};

using SpeedRangeList = std::vector<SpeedRange>;

// Appends one band per element of a JSON array, in order; anything that is
// not an array adds nothing. A member that is missing or null keeps the
// band's default (0, 99999, 0).
void ParseSpeedRangeList(SpeedRangeList& list, const WJsonValue& value);

// Makes target the object {"minMBytePerSecond", "maxMBytePerSecond", "value"}.
void WriteSpeedRange(const SpeedRange& range, WJsonDocument::AllocatorType& allocator,
                     WJsonValue& target);
