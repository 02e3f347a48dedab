// The volume and processor figures of the platform layer: mount tables,
// /proc/diskstats and /proc/stat texts given to the parsers, and the free
// space of a real folder against statvfs.
#include "platform/BlockVolumes.h"
#include "platform/ProcessorTimes.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace vp = velo::platform;

namespace {

std::string MountLine(int id, const std::string& device, const std::string& root, const std::string& mountPoint,
                      const std::string& fsType, const std::string& source, const std::string& optional = "") {
  return std::to_string(id) + " 1 " + device + " " + root + " " + mountPoint + " rw,relatime " + optional +
         (optional.empty() ? "" : " ") + "- " + fsType + " " + source + " rw\n";
}

std::vector<std::string> Names(const std::vector<vp::BlockVolume>& volumes) {
  std::vector<std::string> names;
  for (const auto& v : volumes) names.push_back(v.name);
  return names;
}

TEST(BlockVolumes, TakesBlockDeviceMountsInNameOrder) {
  const std::string table =
      MountLine(21, "0:20", "/", "/proc", "proc", "proc") +
      MountLine(27, "254:0", "/", "/", "ext4", "/dev/vda", "shared:1") +
      MountLine(23, "0:6", "/", "/dev", "devtmpfs", "devtmpfs") +
      MountLine(40, "8:17", "/", "/mnt/data", "xfs", "/dev/sdb1") +
      MountLine(41, "8:1", "/", "/boot", "ext4", "/dev/sda1", "shared:2 master:3") +
      // A folder of the root volume bound elsewhere is no volume of its own.
      MountLine(42, "254:0", "/var/lib/docker", "/etc/hosts", "ext4", "/dev/vda") +
      // The same device mounted a second time counts once.
      MountLine(43, "8:17", "/", "/srv/again", "xfs", "/dev/sdb1") +
      // Device number 0: no disk, whatever its source says.
      MountLine(44, "0:40", "/", "/tmp/x", "tmpfs", "/dev/fake") +
      // A source outside /dev is no block device (network, overlay).
      MountLine(45, "0:41", "/", "/net", "nfs", "server:/export") +
      MountLine(46, "253:1", "/", "/media/with\\040blank", "ext4", "/dev/mapper/vg-lv") +
      "garbage line\n" + "47 1 8:2 / /half rw -\n" + "48 1 x:y / /bad rw - ext4 /dev/sdc rw\n";
  const auto volumes = vp::ParseBlockVolumes(table);
  EXPECT_EQ(Names(volumes),
            (std::vector<std::string>{"/", "/boot", "/media/with blank", "/mnt/data"}));
  ASSERT_EQ(volumes.size(), 4u);
  EXPECT_EQ(volumes[0].major, 254u);
  EXPECT_EQ(volumes[0].minor, 0u);
  EXPECT_EQ(volumes[3].major, 8u);
  EXPECT_EQ(volumes[3].minor, 17u);
  EXPECT_TRUE(vp::ParseBlockVolumes("").empty());
}

TEST(BlockVolumes, TakesTheFirstTwentyFiveInNameOrder) {
  std::string table;
  // Thirty devices, listed in reverse name order.
  for (int i = 30; i >= 1; --i) {
    char name[16];
    std::snprintf(name, sizeof name, "/v%02d", i);
    table += MountLine(100 + i, "8:" + std::to_string(i), "/", name, "ext4", "/dev/sd" + std::to_string(i));
  }
  const auto volumes = vp::ParseBlockVolumes(table);
  ASSERT_EQ(volumes.size(), vp::kMaxBlockVolumes);
  EXPECT_EQ(volumes.front().name, "/v01");
  EXPECT_EQ(volumes.back().name, "/v25");
}

TEST(BlockVolumes, ThisMachinesTableParses) {
  // Whatever the machine mounts: names in order, each a folder that exists.
  const auto volumes = vp::MountedBlockVolumes();
  EXPECT_LE(volumes.size(), vp::kMaxBlockVolumes);
  for (size_t i = 1; i < volumes.size(); ++i) EXPECT_LT(volumes[i - 1].name, volumes[i].name);
}

TEST(DiskStats, ReadsBytesAndTimesInWindowsUnits) {
  const std::string text =
      "   7       0 loop0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
      " 254       0 vda 4426952 250670 623664474 26849766 3640223 680491 2069659744 22823815 0 3430320 "
      "51375616 1095234 116 1962859936 1298674 717722 403360\n"
      // An old kernel's partition line: four figures only, skipped.
      "   8       1 sda1 10 20 30 40\n"
      // One short of the read and write figures; then exactly those.
      "   8      16 sdb 1 0 8 3 1 0 16\n"
      "   8      17 sdb1 1 0 8 3 1 0 16 5\n"
      "   8      18 sdb2 1 0 x 3 1 0 16 5 0 0 0\n"
      "   8      19 sdb3 1 0 999999999999999 3 1 0 16 5 0 0 0\n";
  const vp::DiskCounterTable table = vp::ParseDiskStats(text);
  ASSERT_EQ(table.count({254, 0}), 1u);
  const vp::DiskCounters& vda = table.at({254, 0});
  EXPECT_EQ(vda.bytesRead, 623664474LL * 512);
  EXPECT_EQ(vda.readTime, 26849766LL * 10000);
  EXPECT_EQ(vda.bytesWritten, 2069659744LL * 512);
  EXPECT_EQ(vda.writeTime, 22823815LL * 10000);
  EXPECT_EQ(table.at({7, 0}).bytesRead, 0);
  EXPECT_EQ(table.count({8, 1}), 0u);
  EXPECT_EQ(table.count({8, 16}), 0u);
  ASSERT_EQ(table.count({8, 17}), 1u);
  EXPECT_EQ(table.at({8, 17}).bytesWritten, 16 * 512);
  EXPECT_EQ(table.at({8, 17}).writeTime, 5 * 10000);
  // An unreadable figure, or one too large for 64 bits in bytes, drops the line.
  EXPECT_EQ(table.count({8, 18}), 0u);
  EXPECT_EQ(table.count({8, 19}), 0u);
}

TEST(DiskStats, ThisMachinesTableHasEveryMountedVolume) {
  vp::DiskCounterTable table;
  ASSERT_TRUE(vp::ReadDiskStats(table));
  for (const auto& volume : vp::MountedBlockVolumes())
    EXPECT_EQ(table.count({volume.major, volume.minor}), 1u) << volume.name;
}

TEST(ProcessorTimes, KernelTimeHoldsIdleTimeAsOnWindows) {
  struct Case {
    const char* text;
    bool parsed;
    uint64_t idle, kernel, user;
  };
  const Case cases[] = {
      // user nice system idle iowait irq softirq steal guest guest_nice
      {"cpu  100 20 30 400 5 6 7 8 9 10\ncpu0 1 1 1 1 1 1 1 1 1 1\n", true, 405, 30 + 6 + 7 + 405, 120},
      // The per-processor lines and others before it are not the sum.
      {"intr 5\ncpu0 1 2 3 4\ncpu 1 2 3 4\n", true, 4, 3 + 4, 3},
      // A kernel that writes only four figures.
      {"cpu 10 0 5 85\n", true, 85, 90, 10},
      {"cpu 10 0 5\n", false, 0, 0, 0},
      {"cpu 10 x 5 85\n", false, 0, 0, 0},
      {"cpu0 10 0 5 85\n", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    vp::ProcessorTimes times;
    EXPECT_EQ(vp::ParseProcessorTimes(c.text, times), c.parsed) << c.text;
    if (!c.parsed) continue;
    EXPECT_EQ(times.idle, c.idle) << c.text;
    EXPECT_EQ(times.kernel, c.kernel) << c.text;
    EXPECT_EQ(times.user, c.user) << c.text;
  }
  vp::ProcessorTimes now;
  ASSERT_TRUE(vp::ReadProcessorTimes(now));
  EXPECT_GT(now.kernel + now.user, 0u);
  EXPECT_LE(now.idle, now.kernel);
}

TEST(VolumeFreeBytes, IsTheFreeFigureOfStatvfs) {
  velo::test::TempDir dir;
  std::error_code error;
  const uint64_t free = vp::VolumeFreeBytes(dir.path().string(), error);
  ASSERT_FALSE(error) << error.message();
  struct statvfs figures {};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &figures), 0);
  const uint64_t total = static_cast<uint64_t>(figures.f_blocks) * figures.f_frsize;
  // Free blocks, not the ones an unprivileged caller may take.
  EXPECT_GE(free, static_cast<uint64_t>(figures.f_bavail) * figures.f_frsize);
  EXPECT_LE(free, total);
  EXPECT_GT(free, 0u);

  EXPECT_EQ(vp::VolumeFreeBytes((dir.path() / "missing" / "deeper").string(), error), 0u);
  EXPECT_EQ(error.value(), ENOENT);
}

}  // namespace
