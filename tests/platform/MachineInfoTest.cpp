/*
 * Compares what the platform layer reports about memory and the processor with what can be read
 * from /proc. Where the two sources may rightly differ, only bounds or the form of the text are
 * checked.
 */
#include "platform/MachineInfo.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace vp = velo::platform;

namespace {

#if !defined(__x86_64__) && !defined(__i386__)
// Takes the first line that starts with the key and returns what follows its colon, without
// leading blanks; no such line gives an empty string.
std::string CpuinfoValue(const std::string& key) {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) != 0) continue;
    const auto colon = line.find(':');
    std::string v = line.substr(colon + 1);
    v.erase(0, v.find_first_not_of(" \t"));
    return v;
  }
  return {};
}
#endif

// Reads only the first entry of the file, in KiB: 2048 becomes 2097152 bytes. Any other first key
// gives 0, and the caller then skips the upper bound.
uint64_t MemTotalBytes() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t kib = 0;
  in >> key >> kib;
  return key == "MemTotal:" ? kib * 1024 : 0;
}

std::string Trimmed(std::string s) {
  s.erase(0, s.find_first_not_of(' '));
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

}  // namespace

TEST(MachineInfo, AvailableMemoryIsPositiveAndBelowTheTotal) {
  const uint64_t available = vp::AvailablePhysicalMemory();
  EXPECT_GT(available, 0u);
  const uint64_t total = MemTotalBytes();
  if (total > 0) {
    EXPECT_LE(available, total);
  }
}

// The processor's own brand text; a hypervisor may report another one than
// the kernel recorded at boot, so only its form is checked.
TEST(MachineInfo, CpuBrandIsTheProcessorsPrintableBrandText) {
  const std::string brand = vp::CpuBrandString();
#if defined(__x86_64__) || defined(__i386__)
  EXPECT_FALSE(brand.empty());
  EXPECT_LE(brand.size(), 48u);
#else
  EXPECT_EQ(brand, CpuinfoValue("model name"));
#endif
  for (char c : brand) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << brand;
  // Spaces pass the check above, so a text of blanks alone is caught here.
  EXPECT_FALSE(Trimmed(brand).empty()) << '"' << brand << '"';
}
