#pragma once
// Facts about the machine itself: available memory (GlobalMemoryStatus on
// Windows) and the processor's brand text (cpuid).
#include <cstdint>
#include <string>

namespace velo::platform {

// Physical memory available to new work, in bytes: the kernel's MemAvailable
// estimate (free memory plus what caches can give back), else sysinfo's free
// RAM. 0 when neither can be read.
uint64_t AvailablePhysicalMemory();

// The processor brand from cpuid leaves 0x80000002-0x80000004, up to its
// first NUL and unchanged (leading blanks kept); empty when the processor has
// no brand leaves. Processors without cpuid give /proc/cpuinfo's first
// "model name" value.
std::string CpuBrandString();

}  // namespace velo::platform
