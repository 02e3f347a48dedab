#include "transfer/job/TransferProgress.h"

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/thread/locks.hpp>

#include "transfer/model/RecordValue.h"

namespace {

using ReadLock = boost::shared_lock<boost::shared_mutex>;
using WriteLock = boost::unique_lock<boost::shared_mutex>;

boost::posix_time::ptime LocalNow() { return boost::posix_time::microsec_clock::local_time(); }

void AddTo(boost::shared_mutex& lock, uint64_t& field, uint64_t bytes) {
  WriteLock guard(lock);
  field += bytes;
}

// Never below 0.
void SubtractFrom(boost::shared_mutex& lock, uint64_t& field, uint64_t bytes) {
  WriteLock guard(lock);
  field = bytes > field ? 0 : field - bytes;
}

// bytes per elapsed time, truncated; 0 when less than a whole millisecond
// was counted (the rate of nothing measurable).
uint64_t BytesPerSecond(uint64_t bytes, const boost::posix_time::time_duration& elapsed) {
  const int64_t ms = elapsed.total_milliseconds();
  if (ms < 1) return 0;
  return static_cast<uint64_t>(static_cast<double>(bytes) / (static_cast<double>(ms) / 1000.0));
}

}  // namespace

CTransferProgress::CTransferProgress(CTransferManagerBaseThread* manager,
                                     boost::shared_ptr<CFileInfoList> fileList)
    : manager(manager), fileList(std::move(fileList)), lastSampleTime(LocalNow()) {}

void CTransferProgress::AddTransferredBytes(uint64_t bytes) {
  AddTo(transferredBytesLock, transferredBytes, bytes);
}

void CTransferProgress::SubtractTransferredBytes(uint64_t bytes) {
  SubtractFrom(transferredBytesLock, transferredBytes, bytes);
}

uint64_t CTransferProgress::GetTransferredBytes() const {
  return record_value::Read(transferredBytesLock, transferredBytes);
}

void CTransferProgress::AddTotalBytes(uint64_t bytes) { AddTo(totalBytesLock, totalBytes, bytes); }

uint64_t CTransferProgress::GetTotalBytes() const { return record_value::Read(totalBytesLock, totalBytes); }

void CTransferProgress::AddCompletedBytes(uint64_t bytes) {
  AddTo(completedBytesLock, completedBytes, bytes);
}

void CTransferProgress::SubtractCompletedBytes(uint64_t bytes) {
  SubtractFrom(completedBytesLock, completedBytes, bytes);
}

uint64_t CTransferProgress::GetCompletedBytes() const {
  return record_value::Read(completedBytesLock, completedBytes);
}

void CTransferProgress::SetStartTime() {
  WriteLock lock(lastSampleTimeLock);
  lastSampleTime = LocalNow();
}

void CTransferProgress::AddTransferringFile(const std::wstring& name) {
  WriteLock lock(transferringFilesLock);
  if (std::find(transferringFiles.begin(), transferringFiles.end(), name) == transferringFiles.end())
    transferringFiles.push_back(name);
}

void CTransferProgress::MoveToCompletedFiles(const std::wstring& name) {
  WriteLock completedLock(completedFilesLock);
  WriteLock transferringLock(transferringFilesLock);
  const auto it = std::find(transferringFiles.begin(), transferringFiles.end(), name);
  if (it != transferringFiles.end()) transferringFiles.erase(it);
  completedFiles.push_back(name);
}

int CTransferProgress::GetCompletedFileCount() const {
  ReadLock lock(completedFilesLock);
  return static_cast<int>(completedFiles.size());
}

int CTransferProgress::GetTransferringFileCount() const {
  ReadLock lock(transferringFilesLock);
  return static_cast<int>(transferringFiles.size());
}

uint64_t CTransferProgress::Calculate(uint64_t transferred, int32_t limitRate, bool adjust,
                                      uint64_t reference) {
  return CalculateAt(LocalNow(), transferred, limitRate, adjust, reference);
}

uint64_t CTransferProgress::CalculateAt(const boost::posix_time::ptime& now, uint64_t transferred,
                                        int32_t limitRate, bool adjust, uint64_t reference) {
  ReadLock completedLock(completedBytesLock);
  WriteLock lastBytesLock(bytesAtLastSampleLock);
  WriteLock sampleLock(samplesLock);
  WriteLock timeLock(lastSampleTimeLock);
  WriteLock accumulatedLock(accumulatedTimeLock);

  uint64_t speed = 0;
  // Bytes of this run; a count at or below the already-done bytes (a slice
  // taken back) moved nothing.
  const uint64_t moved = transferred > completedBytes ? transferred - completedBytes : 0;
  if (moved == 0) {
    speed = 0;
  } else if (transferred == bytesAtLastSample) {
    if (limitRate == 0) {
      // Idle without a cap: the pause is not transfer time.
      speed = BytesPerSecond(moved, accumulatedTime);
      if (adjust) speed = AdjustSpeed(transferred, speed, reference);
    } else {
      // A capped job waits on purpose; that time counts.
      accumulatedTime += now - lastSampleTime;
      speed = BytesPerSecond(moved, accumulatedTime);
      samples.push_back(0);
    }
  } else {
    const boost::posix_time::time_duration interval = now - lastSampleTime;
    accumulatedTime += interval;
    speed = BytesPerSecond(moved, accumulatedTime);
    // A count that went back since the last sample gives a sample of 0.
    const uint64_t delta = transferred > bytesAtLastSample ? transferred - bytesAtLastSample : 0;
    const uint64_t sample = BytesPerSecond(delta, interval);
    if (adjust) speed = AdjustSpeed(transferred, speed, reference);
    bytesAtLastSample = transferred;
    samples.push_back(sample);
  }
  lastSampleTime = now;
  return speed;
}

uint64_t CTransferProgress::AdjustSpeed(uint64_t transferred, uint64_t speed, uint64_t reference) const {
  if (reference == 0) return speed;
  const uint64_t unit = reference / 100;
  // Below 100 bytes per second there is no unit to step by.
  if (unit == 0) return speed;
  const uint64_t high = reference * 95 / 100;
  const uint64_t jitter = transferred % unit;
  if (speed > high) return high - jitter;
  const uint64_t low = reference * 90 / 100;
  if (speed >= low) return speed;
  if (speed == 0) return speed;
  const uint64_t total = GetTotalBytes();
  const uint64_t secondsLeft = total > transferred ? (total - transferred) / speed : 0;
  const uint64_t percent = speed * 100 / reference;
  int64_t step = 90 - static_cast<int32_t>(percent);
  if (secondsLeft != 0) step /= static_cast<int64_t>(secondsLeft);
  return static_cast<uint64_t>(step * static_cast<int64_t>(unit)) + jitter + speed;
}

uint64_t CTransferProgress::GetAverageSpeed() const {
  std::vector<uint64_t> ordered = GetSamples();
  const size_t n = ordered.size();
  if (n == 0) return 0;
  std::sort(ordered.begin(), ordered.end());
  const size_t start = n * 50 / 100;
  uint64_t sum = 0;
  for (size_t i = start; i < n; ++i) sum += ordered[i];
  return sum / (n - start);
}

std::vector<uint64_t> CTransferProgress::GetSamples() const {
  ReadLock lock(samplesLock);
  return samples;
}

boost::posix_time::time_duration CTransferProgress::GetAccumulatedTime() const {
  ReadLock lock(accumulatedTimeLock);
  return accumulatedTime;
}
