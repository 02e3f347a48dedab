#pragma once
// The machine's volumes and their disk figures, as the monitoring command
// reads them on Windows (the drive roots, each drive's disk-performance
// counters, a volume's free space), made from Linux's own tables:
//
// - a volume is a mounted block device, named by its mount point; the mount
//   table is /proc/self/mountinfo (bind mounts of a part of a file system
//   are left out, and a device mounted twice counts once, under its first
//   mount point in name order). At most kMaxBlockVolumes are taken, the
//   first ones in name order, as Windows examines at most 25 drive roots.
// - a volume's counters are its device's line of /proc/diskstats: sectors
//   of 512 bytes become bytes, milliseconds become 100-ns units (Windows'
//   DISK_PERFORMANCE figures).
// - free space is statvfs's free blocks times the fragment size: the free
//   bytes of the volume, not the part an unprivileged caller may use.
//
// The parsers take the file's text, so they can be given any table.
#include <cstdint>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace velo::platform {

// Windows reads at most 25 drive roots.
inline constexpr size_t kMaxBlockVolumes = 25;

struct BlockVolume {
  std::string name;  // the mount point, escapes of the table undone
  unsigned major = 0;
  unsigned minor = 0;
};

// The block-device mounts of a mountinfo text, in name order, at most
// kMaxBlockVolumes. A block device is a source under "/dev/" with a device
// number whose major is not 0 (0 is the kernel's number for devices that
// are no disk: tmpfs, proc, overlay). Lines that do not parse are skipped.
std::vector<BlockVolume> ParseBlockVolumes(const std::string& mountinfo);
// The same for this process's mount table; empty when it cannot be read.
std::vector<BlockVolume> MountedBlockVolumes();

// One device's counters since boot, in Windows' units.
struct DiskCounters {
  int64_t bytesRead = 0;
  int64_t bytesWritten = 0;
  int64_t readTime = 0;   // 100-ns units spent reading
  int64_t writeTime = 0;  // 100-ns units spent writing
};
using DeviceNumber = std::pair<unsigned, unsigned>;  // major, minor
using DiskCounterTable = std::map<DeviceNumber, DiskCounters>;

// The devices of a /proc/diskstats text; lines with fewer than the eleven
// fields of the read and write figures are skipped.
DiskCounterTable ParseDiskStats(const std::string& diskstats);
// The machine's table now; false (table empty) when it cannot be read.
bool ReadDiskStats(DiskCounterTable& table);

// The free bytes of the volume holding path (statvfs: free blocks times the
// fragment size); 0 with the errno in error when it cannot be asked.
uint64_t VolumeFreeBytes(const std::string& path, std::error_code& error);

// The whole text of a file that reports no size (/proc); false when it
// cannot be opened.
bool ReadProcText(const std::string& path, std::string& text);

}  // namespace velo::platform
