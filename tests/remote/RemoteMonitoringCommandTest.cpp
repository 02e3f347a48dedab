// The figures of getMonitoringInfo from given tables (mount table, two
// diskstats samples, two /proc/stat readings) and the platform-version test
// that picks the default folders' answer form.
#include "remote/RemoteMonitoringCommand.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "common/StringConvert.h"

namespace vp = velo::platform;
using M = CRemoteMonitoringCommand;

namespace {

TEST(IsVersionAtLeast, ComparesAsDispatchPlatformsExpect) {
  struct Case {
    const wchar_t* version;
    bool atLeast;
  };
  const Case cases[] = {
      {L"9.2.19.2808", true},
      {L"9.2.20.2808", true},
      {L"9.3.20.2900", true},
      // A larger number does not end the walk: the next pair still counts.
      {L"9.2.20.1000", false},
      {L"9.3.10.1000", false},
      {L"9.2.18.9999", false},
      // Only texts of the minimum's length are compared at all.
      {L"10.0.0.0", false},
      {L"10.0.0.0000", false},
      {L"9.2.19.280", false},
      {L"9.2.19.28080", false},
      {L"", false},
      // A pair that is not two numbers is skipped.
      {L"9.2.1x.2808", true},
      {L"9.2.19.abcd", true},
      // Empty pieces are dropped: the pairs shift, and the walk ends with
      // the version's pieces.
      {L"9..19.28080", true},
      // Every pair counts: 99 is smaller than 2808.
      {L"99.99.99.99", false},
      {L"9.2.19.2808\u00e9", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsVersionAtLeast(c.version, kDefaultPathObjectVersion), c.atLeast) << WideToUtf8(c.version);
  // Lengths count UTF-16 units: one character outside the basic plane is two.
  EXPECT_TRUE(IsVersionAtLeast(L"1.\U0001F600", L"1.23"));
  EXPECT_FALSE(IsVersionAtLeast(L"1.\U0001F600", L"1.2"));
}

TEST(MonitoringFigures, BytesPerSecondOfTimeSpentMovingThem) {
  struct Case {
    int64_t bytesBefore, bytesAfter, timeBefore, timeAfter, rate;
  };
  const Case cases[] = {
      // 1 MiB in 0.5 s of reading time.
      {0, 1048576, 0, 5000000, 2097152},
      {100, 100 + 4096, 7, 7 + 10000, 4096000},
      // Counters that do not move.
      {500, 500, 20, 20, 0},
      {500, 500, 20, 90, 0},
      // Bytes that moved in no counted time.
      {500, 9000, 20, 20, 0},
      // Counters that went back (a device reset).
      {9000, 500, 20, 90, 0},
      {500, 9000, 90, 20, 0},
      // Far beyond 64 bits per second: the largest figure.
      {0, std::numeric_limits<int64_t>::max() / 2, 0, 1, std::numeric_limits<int64_t>::max()},
  };
  for (const Case& c : cases)
    EXPECT_EQ(M::BytesPerSecond(c.bytesBefore, c.bytesAfter, c.timeBefore, c.timeAfter), c.rate)
        << c.bytesBefore << " " << c.bytesAfter << " " << c.timeBefore << " " << c.timeAfter;
}

TEST(MonitoringFigures, ProcessorUsageIsTheBusyShare) {
  const auto times = [](uint64_t idle, uint64_t kernelBusy, uint64_t user) {
    return vp::ProcessorTimes{idle, kernelBusy + idle, user};
  };
  struct Case {
    vp::ProcessorTimes first, second;
    std::optional<int> usage;
  };
  const Case cases[] = {
      {times(100, 50, 50), times(175, 60, 65), 25},
      {times(100, 50, 50), times(100, 90, 110), 100},
      {times(100, 50, 50), times(200, 50, 50), 0},
      // Counters that do not move.
      {times(100, 50, 50), times(100, 50, 50), 0},
      // Truncated, as integer division does.
      {times(100, 50, 50), times(102, 51, 50), 33},
      // Idle that grew more than the total (I/O wait can): not below 0.
      {times(100, 50, 50), times(150, 0, 60), 0},
      // No idle or no total time in the first reading: not measured.
      {times(0, 50, 50), times(10, 60, 60), std::nullopt},
      {times(0, 0, 0), times(10, 60, 60), std::nullopt},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(M::ProcessorUsage(cases[i].first, cases[i].second), cases[i].usage) << "case " << i;
}

TEST(MonitoringFigures, AnswerFromGivenTables) {
  const std::string mounts =
      "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      "30 27 8:1 / /boot rw - ext4 /dev/sda1 rw\n"
      "31 27 8:17 / /data rw - xfs /dev/sdb1 rw\n"
      "32 27 0:40 / /tmp rw - tmpfs tmpfs rw\n";
  // /data's device has no line in the second sample: it is left out.
  const std::string first =
      " 254 0 vda 0 0 1000 10 0 0 2000 20 0 0 0\n"
      "   8 1 sda1 0 0 50 5 0 0 60 6 0 0 0\n"
      "   8 17 sdb1 0 0 1 1 0 0 1 1 0 0 0\n";
  const std::string second =
      " 254 0 vda 0 0 3048 510 0 0 2000 20 0 0 0\n"
      "   8 1 sda1 0 0 50 5 0 0 4156 6 0 0 0\n";
  const auto rates = M::VolumeRates(vp::ParseBlockVolumes(mounts), vp::ParseDiskStats(first),
                                    vp::ParseDiskStats(second));
  // vda: 2048 sectors (1 MiB) in 500 ms of reading; nothing written.
  // sda1: 4096 sectors written with no writing time counted.
  EXPECT_EQ(WideToUtf8(M::Answer(7, rates)),
            R"({"cpuUsage":7,"disk":[{"name":"/","readBytesPerSec":2097152,"writtenBytesPerSec":0},)"
            R"({"name":"/boot","readBytesPerSec":0,"writtenBytesPerSec":0}],"value":true})");
  EXPECT_EQ(WideToUtf8(M::Answer(std::nullopt, {})), R"({"disk":[],"value":true})");
}

}  // namespace
