/*
 * Samples cumulative processor and disk counters twice, a fixed wait apart, and sends the
 * differences as a JSON answer. GetMonitoringInfo takes the readings; ProcessorUsage and
 * VolumeRates, which works through BytesPerSecond, turn them into figures, and Answer writes the
 * text. These helpers depend on their arguments alone, so nothing is shared between two requests.
 * IsVersionAtLeast stands apart from this path and compares dotted version texts with the two
 * helpers above it.
 */
#include "remote/RemoteMonitoringCommand.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "common/StringConvert.h"

namespace vp = velo::platform;

namespace {

// Since dot is capped at the text's size, the last round sets start one past the end and stops the
// loop. "9..2" gives "9" and "2": the second dot is found at start itself, so no piece is added.
std::vector<std::wstring> VersionPieces(const std::wstring& text) {
  std::vector<std::wstring> pieces;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t dot = std::min(text.find(L'.', start), text.size());
    if (dot > start) pieces.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
  return pieces;
}

// A decimal integer with an optional sign that fits an int, nothing else.
bool ReadVersionNumber(const std::wstring& piece, long long& value) {
  // Reading piece[0] needs a non-empty piece, which VersionPieces guarantees.
  size_t at = (piece[0] == L'+' || piece[0] == L'-') ? 1 : 0;
  // At most ten digits are let through, enough for any int without leading zeros, so the sum below
  // cannot overflow a long long.
  if (at == piece.size() || piece.size() - at > 10) return false;
  value = 0;
  for (; at < piece.size(); ++at) {
    if (piece[at] < L'0' || piece[at] > L'9') return false;
    value = value * 10 + (piece[at] - L'0');
  }
  if (piece[0] == L'-') value = -value;
  // Ten digits can still exceed an int: "2147483648" is refused here, "-2147483648" passes.
  return value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max();
}

}  // namespace

bool IsVersionAtLeast(const std::wstring& version, const std::wstring& minimum) {
  if (Utf16Length(version) != Utf16Length(minimum)) return false;
  const std::vector<std::wstring> mine = VersionPieces(version);
  const std::vector<std::wstring> least = VersionPieces(minimum);
  // Past the end of the minimum's pieces there is nothing left to fall short of.
  for (size_t i = 0; i < mine.size() && i < least.size(); ++i) {
    long long have = 0, need = 0;
    // A skipped pair counts neither way: "9.2.xx.2808" still passes against "9.2.19.2808", as the
    // other three pairs are equal.
    if (!ReadVersionNumber(mine[i], have) || !ReadVersionNumber(least[i], need)) continue;
    if (have < need) return false;
  }
  return true;
}

int64_t CRemoteMonitoringCommand::BytesPerSecond(int64_t bytesBefore, int64_t bytesAfter, int64_t timeBefore,
                                                 int64_t timeAfter) {
  const int64_t bytes = bytesAfter - bytesBefore;
  const int64_t time = timeAfter - timeBefore;
  if (bytes <= 0 || time <= 0) return 0;
  // There are 10,000,000 units of 100 ns in a second. 1,000,000 bytes in 2,500,000 units (a
  // quarter second) are multiplied by 4 and give 4,000,000. Working in double avoids an integer
  // overflow of bytes times ten million.
  const double rate = static_cast<double>(bytes) * (10000000.0 / static_cast<double>(time));
  // As a double the int64 maximum rounds up to 2^63, so the test must be >=: converting that value
  // or a larger one back to int64_t would be undefined.
  if (rate >= static_cast<double>(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(rate);
}

std::optional<int> CRemoteMonitoringCommand::ProcessorUsage(const vp::ProcessorTimes& first,
                                                            const vp::ProcessorTimes& second) {
  const uint64_t firstTotal = first.kernel + first.user;
  if (first.idle == 0 || firstTotal == 0) return std::nullopt;
  const uint64_t secondTotal = second.kernel + second.user;
  // The counters are unsigned; one that went backwards counts as no movement instead of wrapping
  // to a huge difference.
  const uint64_t total = secondTotal > firstTotal ? secondTotal - firstTotal : 0;
  const uint64_t idle = second.idle > first.idle ? second.idle - first.idle : 0;
  if (total == 0) return 0;
  const uint64_t busy = total > idle ? total - idle : 0;
  // Kernel plus user time is taken to include the idle time. With a total of 1000 and 750 idle,
  // busy is 250 and the result 25. The 128-bit product cannot overflow, and busy never exceeds
  // total, so the result stays within 0 to 100.
  return static_cast<int>(static_cast<unsigned __int128>(busy) * 100 / total);
}

std::vector<VolumeRate> CRemoteMonitoringCommand::VolumeRates(const std::vector<vp::BlockVolume>& volumes,
                                                              const vp::DiskCounterTable& first,
                                                              const vp::DiskCounterTable& second) {
  std::vector<VolumeRate> rates;
  for (const vp::BlockVolume& volume : volumes) {
    const auto before = first.find({volume.major, volume.minor});
    const auto after = second.find({volume.major, volume.minor});
    // A rate needs both ends; an empty table in either sample leaves the whole list empty.
    if (before == first.end() || after == second.end()) continue;
    const vp::DiskCounters& a = before->second;
    const vp::DiskCounters& b = after->second;
    // Reads and writes are each divided by their own time. 1,000,000 bytes read in 50 ms of read
    // time show as 20,000,000 per second, although the samples lie further apart.
    rates.push_back({volume.name, BytesPerSecond(a.bytesRead, b.bytesRead, a.readTime, b.readTime),
                     BytesPerSecond(a.bytesWritten, b.bytesWritten, a.writeTime, b.writeTime)});
  }
  return rates;
}

std::wstring CRemoteMonitoringCommand::Answer(const std::optional<int>& cpuUsage,
                                              const std::vector<VolumeRate>& disks) {
  WJsonDocument answer;
  answer.SetObject();
  auto& allocator = answer.GetAllocator();
  if (cpuUsage) answer.AddMember(L"cpuUsage", *cpuUsage, allocator);
  WJsonValue list(rapidjson::kArrayType);
  for (const VolumeRate& disk : disks) {
    WJsonValue entry(rapidjson::kObjectType);
    // The wide text is a temporary, so it is copied into the document's allocator; the literal
    // member names are only referenced.
    entry.AddMember(L"name", WJsonValue(Utf8ToWide(disk.name).c_str(), allocator), allocator);
    entry.AddMember(L"readBytesPerSec", disk.readBytesPerSec, allocator);
    entry.AddMember(L"writtenBytesPerSec", disk.writtenBytesPerSec, allocator);
    // PushBack moves the entry into the list and leaves it null, hence a fresh entry in each
    // round.
    list.PushBack(entry, allocator);
  }
  answer.AddMember(L"disk", list, allocator);
  answer.AddMember(L"value", true, allocator);
  return WJsonToText(answer);
}

void CRemoteMonitoringCommand::GetMonitoringInfo(CExecuteCommandThread& command, const RemoteCommandArgs&) {
  const std::vector<vp::BlockVolume> volumes = vp::MountedBlockVolumes();
  vp::DiskCounterTable first;
  vp::ReadDiskStats(first);
  vp::ProcessorTimes before;
  const bool firstReading = vp::ReadProcessorTimes(before);
  std::this_thread::sleep_for(std::chrono::milliseconds(kSampleIntervalMs));
  vp::ProcessorTimes after;
  std::optional<int> cpuUsage;
  // Without a first reading the second is not tried, and cpuUsage stays unset rather than being
  // computed from default values.
  if (firstReading && vp::ReadProcessorTimes(after)) cpuUsage = ProcessorUsage(before, after);
  vp::DiskCounterTable second;
  vp::ReadDiskStats(second);
  command.SendResult(Answer(cpuUsage, VolumeRates(volumes, first, second)));
}

void RegisterRemoteMonitoringCommand() {
  CExecuteCommandThread::RegisterAction(L"getMonitoringInfo", &CRemoteMonitoringCommand::GetMonitoringInfo);
}
