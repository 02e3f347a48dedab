#include "platform/BlockVolumes.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

namespace velo::platform {

namespace {

// The table writes blanks, tabs, line ends and backslashes of a path as
// three octal digits after a backslash.
std::string Unescaped(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>(std::stoi(digits, nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

bool ParseDeviceNumber(const std::string& text, unsigned& major, unsigned& minor) {
  const auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  const std::string majorText = text.substr(0, colon);
  const std::string minorText = text.substr(colon + 1);
  const auto digits = [](const std::string& s) {
    return s.size() <= 9 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(majorText) || !digits(minorText)) return false;
  major = static_cast<unsigned>(std::stoul(majorText));
  minor = static_cast<unsigned>(std::stoul(minorText));
  return true;
}

// One mountinfo line: "id parent major:minor root mountpoint options
// [optional fields] - fstype source superoptions".
bool ParseMountLine(const std::string& line, BlockVolume& volume) {
  std::istringstream in(line);
  std::vector<std::string> fields{std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
  const auto dash = std::find(fields.begin(), fields.end(), "-");
  if (fields.size() < 6 || dash == fields.end() || dash - fields.begin() < 6 || fields.end() - dash < 3) return false;
  if (!ParseDeviceNumber(fields[2], volume.major, volume.minor) || volume.major == 0) return false;
  // A bind mount of a folder or file shows a part of a volume, not one.
  if (fields[3] != "/") return false;
  const std::string& source = *(dash + 2);
  if (source.rfind("/dev/", 0) != 0) return false;
  volume.name = Unescaped(fields[4]);
  return !volume.name.empty();
}

// Counts of up to 14 digits (a hundred trillion sectors or milliseconds):
// their bytes and 100-ns units stay within 64 bits.
bool ParseCount(const std::string& text, int64_t& value) {
  if (text.empty() || text.size() > 14 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  value = static_cast<int64_t>(std::stoull(text));
  return true;
}

}  // namespace

std::vector<BlockVolume> ParseBlockVolumes(const std::string& mountinfo) {
  std::vector<BlockVolume> mounts;
  std::istringstream in(mountinfo);
  for (std::string line; std::getline(in, line);) {
    BlockVolume volume;
    if (ParseMountLine(line, volume)) mounts.push_back(std::move(volume));
  }
  std::stable_sort(mounts.begin(), mounts.end(),
                   [](const BlockVolume& a, const BlockVolume& b) { return a.name < b.name; });
  std::vector<BlockVolume> volumes;
  std::set<DeviceNumber> devices;
  std::set<std::string> names;
  for (BlockVolume& volume : mounts) {
    if (volumes.size() == kMaxBlockVolumes) break;
    // A mount point mounted over again, or a device mounted twice: one
    // volume each.
    if (!devices.insert({volume.major, volume.minor}).second || !names.insert(volume.name).second) continue;
    volumes.push_back(std::move(volume));
  }
  return volumes;
}

std::vector<BlockVolume> MountedBlockVolumes() {
  std::string text;
  if (!ReadProcText("/proc/self/mountinfo", text)) return {};
  return ParseBlockVolumes(text);
}

DiskCounterTable ParseDiskStats(const std::string& diskstats) {
  // Fields: major minor name, reads completed, reads merged, sectors read,
  // ms reading, writes completed, writes merged, sectors written, ms writing.
  constexpr int64_t kSectorBytes = 512;
  constexpr int64_t kHundredNsPerMs = 10000;
  DiskCounterTable table;
  std::istringstream in(diskstats);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
    if (f.size() < 11) continue;
    unsigned major = 0, minor = 0;
    if (!ParseDeviceNumber(f[0] + ":" + f[1], major, minor)) continue;
    int64_t sectorsRead = 0, msReading = 0, sectorsWritten = 0, msWriting = 0;
    if (!ParseCount(f[5], sectorsRead) || !ParseCount(f[6], msReading) || !ParseCount(f[9], sectorsWritten) ||
        !ParseCount(f[10], msWriting))
      continue;
    DiskCounters& counters = table[{major, minor}];
    counters.bytesRead = sectorsRead * kSectorBytes;
    counters.readTime = msReading * kHundredNsPerMs;
    counters.bytesWritten = sectorsWritten * kSectorBytes;
    counters.writeTime = msWriting * kHundredNsPerMs;
  }
  return table;
}

bool ReadDiskStats(DiskCounterTable& table) {
  table.clear();
  std::string text;
  if (!ReadProcText("/proc/diskstats", text)) return false;
  table = ParseDiskStats(text);
  return true;
}

uint64_t VolumeFreeBytes(const std::string& path, std::error_code& error) {
  error.clear();
  struct statvfs figures {};
  if (::statvfs(path.c_str(), &figures) != 0) {
    error.assign(errno, std::generic_category());
    return 0;
  }
  return static_cast<uint64_t>(figures.f_bfree) * figures.f_frsize;
}

bool ReadProcText(const std::string& path, std::string& text) {
  text.clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  text = all.str();
  return true;
}

}  // namespace velo::platform
