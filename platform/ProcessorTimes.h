#pragma once
// The processor's times since boot as Windows' GetSystemTimes gives them,
// made from the "cpu" line of /proc/stat: idle is idle and I/O wait; kernel
// is system, interrupt and soft-interrupt time plus the idle time (Windows'
// kernel figure contains idle time); user is user and nice time (guest time
// is already part of it). Steal time is no time of this machine's own and
// counts nowhere. Units are the kernel's clock ticks: only the shares of
// the figures matter to their readers.
#include <cstdint>
#include <string>

namespace velo::platform {

struct ProcessorTimes {
  uint64_t idle = 0;
  uint64_t kernel = 0;
  uint64_t user = 0;
};

// The figures of a /proc/stat text; false when it has no readable "cpu"
// line (the sum of all processors).
bool ParseProcessorTimes(const std::string& statText, ProcessorTimes& times);
// The machine's figures now; false when they cannot be read.
bool ReadProcessorTimes(ProcessorTimes& times);

}  // namespace velo::platform
