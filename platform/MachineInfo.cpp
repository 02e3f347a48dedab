/*
 * Reads memory and processor facts afresh on each call, with a second source where the preferred
 * one is absent.
 */
#include "platform/MachineInfo.h"

#include <sys/sysinfo.h>

#include <cstring>
#include <fstream>
#include <sstream>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define VELO_HAVE_CPUID 1
#endif

namespace velo::platform {

uint64_t AvailablePhysicalMemory() {
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("MemAvailable:", 0) != 0) continue;
    // The label with its colon is 13 characters long. The value is in KiB, so 2048 returns
    // 2097152; an unreadable number falls through to sysinfo.
    std::istringstream value(line.substr(13));
    uint64_t kib = 0;
    if (value >> kib) return kib * 1024;
    break;
  }
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return 0;
  // freeram counts units of mem_unit bytes; widening first keeps the product in 64 bits.
  return static_cast<uint64_t>(info.freeram) * info.mem_unit;
}

std::string CpuBrandString() {
#ifdef VELO_HAVE_CPUID
  char brand[64] = {};
  const unsigned highest = __get_cpuid_max(0x80000000u, nullptr);
  if (highest < 0x80000000u) return {};
  for (unsigned leaf = 0x80000002u; leaf <= 0x80000004u && leaf <= highest; ++leaf) {
    unsigned regs[4] = {};
    __cpuid(leaf, regs[0], regs[1], regs[2], regs[3]);
    // Each leaf gives 16 bytes: 0x80000003 lands at offset 16. Three leaves fill 48 of the 64
    // zeroed bytes, so a terminator always remains.
    std::memcpy(brand + (leaf - 0x80000002u) * 16, regs, 16);
  }
  return std::string(brand, ::strnlen(brand, sizeof brand));
#else
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) != 0) continue;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.erase(0, 1);
    return value;
  }
  return {};
#endif
}

}  // namespace velo::platform
