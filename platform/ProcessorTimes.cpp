#include "platform/ProcessorTimes.h"

#include <algorithm>
#include <sstream>
#include <vector>

#include "platform/BlockVolumes.h"

namespace velo::platform {

namespace {

// A tick count of at most 18 digits: the sum of five stays within 64 bits.
bool ParseTicks(const std::string& text, uint64_t& value) {
  if (text.empty() || text.size() > 18 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  value = std::stoull(text);
  return true;
}

}  // namespace

bool ParseProcessorTimes(const std::string& statText, ProcessorTimes& times) {
  std::istringstream in(statText);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string name;
    if (!(fields >> name) || name != "cpu") continue;
    // user nice system idle iowait irq softirq: older kernels stop after idle.
    std::vector<uint64_t> ticks;
    for (std::string field; ticks.size() < 7 && fields >> field;) {
      uint64_t value = 0;
      if (!ParseTicks(field, value)) return false;
      ticks.push_back(value);
    }
    if (ticks.size() < 4) return false;
    ticks.resize(7, 0);
    times.idle = ticks[3] + ticks[4];
    times.kernel = ticks[2] + ticks[5] + ticks[6] + times.idle;
    times.user = ticks[0] + ticks[1];
    return true;
  }
  return false;
}

bool ReadProcessorTimes(ProcessorTimes& times) {
  std::string text;
  if (!ReadProcText("/proc/stat", text)) return false;
  return ParseProcessorTimes(text, times);
}

}  // namespace velo::platform
