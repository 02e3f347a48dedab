#pragma once
// "getMonitoringInfo": how busy this PC is. The processor's load over a
// quarter of a second and, for each volume (a mounted block device, named
// by its mount point; platform/BlockVolumes.h), how fast it read and wrote
// while it was busy. Both disk samples are taken around the processor's
// wait, so the wait is the sample interval. The answer always says "value"
// true; what could not be measured is left out of it (a volume, or
// "cpuUsage").
//
// Beside it the platform-version test that the default-folder commands
// apply to the command's "platformVersion" to choose their answer's form.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/BlockVolumes.h"
#include "platform/ProcessorTimes.h"
#include "remote/ExecuteCommandThread.h"

// Platforms from this version on read the default folder as an object with
// its "fix" flag; older ones read the bare path.
inline constexpr wchar_t kDefaultPathObjectVersion[] = L"9.2.19.2808";

// True when both texts have the same length (in UTF-16 units) and, walking
// their "."-separated numbers together (empty pieces dropped), no number of
// the version is smaller than the minimum's. A pair of which either piece
// is not a decimal number is skipped; a larger number does not end the
// walk. The answer form dispatch platforms read depends on exactly this
// test, its odd cases included ("9.2.20.1000" is not at least
// "9.2.19.2808"; "10.0.0.0" is not at least "9.2.19.2808").
bool IsVersionAtLeast(const std::wstring& version, const std::wstring& minimum);

struct VolumeRate {
  std::string name;
  int64_t readBytesPerSec = 0;
  int64_t writtenBytesPerSec = 0;
};

class CRemoteMonitoringCommand {
 public:
  // How long the processor is watched between its two readings.
  static constexpr int kSampleIntervalMs = 250;

  static void GetMonitoringInfo(CExecuteCommandThread& command, const RemoteCommandArgs& args);

  // Bytes per second of time spent moving them (not of wall-clock time):
  // 0 when no bytes moved; 0 as well when bytes moved but no time was
  // counted for them (the counters' resolution), where the rate would be a
  // division by zero. Times in 100-ns units.
  static int64_t BytesPerSecond(int64_t bytesBefore, int64_t bytesAfter, int64_t timeBefore, int64_t timeAfter);
  // The busy share in percent between two readings; none when the first
  // reading shows no idle or no total time (nothing measured). Counters
  // that did not move give 0.
  static std::optional<int> ProcessorUsage(const velo::platform::ProcessorTimes& first,
                                           const velo::platform::ProcessorTimes& second);
  // The rates of the volumes, in their order, that have a line in both
  // samples.
  static std::vector<VolumeRate> VolumeRates(const std::vector<velo::platform::BlockVolume>& volumes,
                                             const velo::platform::DiskCounterTable& first,
                                             const velo::platform::DiskCounterTable& second);
  // The answer text: {"cpuUsage":n (when measured),"disk":[...],"value":true}.
  static std::wstring Answer(const std::optional<int>& cpuUsage, const std::vector<VolumeRate>& disks);
};

// Puts the handler in the command thread's action table.
void RegisterRemoteMonitoringCommand();
