/*
 * Keeps a job's byte and file counters and derives its current and average speed from them. Each
 * value has its own lock, so workers can add bytes while other threads read. Calculate measures
 * the time and bytes since the last sample and stores the new sampling state; GetCurrentSpeed does
 * the same arithmetic through ReadSpeed but stores nothing. SetStartTime should be called when the
 * transfer begins, because the first interval is measured from that moment. Either speed can be
 * bent toward a reference by AdjustSpeed, while the stored samples stay unadjusted and feed
 * GetAverageSpeed.
 */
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
  // The fields are unsigned, so taking 800 from 500 would wrap round to a huge count; here it
  // gives 0.
  field = bytes > field ? 0 : field - bytes;
}

// bytes per elapsed time, truncated; 0 when less than a whole millisecond
// was counted (the rate of nothing measurable).
uint64_t BytesPerSecond(uint64_t bytes, const boost::posix_time::time_duration& elapsed) {
  const int64_t ms = elapsed.total_milliseconds();
  // Also covers a negative span, which local time can give when the clock is set back. Otherwise
  // 1500 bytes in 500 ms give 3000.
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

// Moves only the time mark; accumulated time, samples and byte counts stay, so a later call cuts
// the time since the last sample out of the speed.
void CTransferProgress::SetStartTime() {
  WriteLock lock(lastSampleTimeLock);
  lastSampleTime = LocalNow();
}

void CTransferProgress::AddTransferringFile(const std::wstring& name) {
  WriteLock lock(transferringFilesLock);
  // A name is listed once, however many of the file's slices report it.
  if (std::find(transferringFiles.begin(), transferringFiles.end(), name) == transferringFiles.end())
    transferringFiles.push_back(name);
}

void CTransferProgress::MoveToCompletedFiles(const std::wstring& name) {
  // Both locks are held together, so the name leaves one list in the same step as the count rises.
  // Other code that needs both must take them in this order.
  WriteLock completedLock(completedFilesLock);
  WriteLock transferringLock(transferringFilesLock);
  const auto it = std::find(transferringFiles.begin(), transferringFiles.end(), name);
  if (it != transferringFiles.end()) transferringFiles.erase(it);
  // Counts even when the name was not in the transferring list, so calling this twice for one file
  // counts it twice.
  ++completedFileCount;
}

int CTransferProgress::GetCompletedFileCount() const {
  ReadLock lock(completedFilesLock);
  return completedFileCount;
}

int CTransferProgress::GetTransferringFileCount() const {
  ReadLock lock(transferringFilesLock);
  return static_cast<int>(transferringFiles.size());
}

namespace {

// What sampling at `now` finds, from the sampling state as it stands.
struct SpeedReading {
  uint64_t speed = 0;
  bool adjustable = false;  // the shown speed may be bent toward a reference
  boost::posix_time::time_duration accumulated;  // counted time after the sample
  bool takesSample = false;
  uint64_t sample = 0;
  bool marksBytes = false;  // the sample moves the bytes mark to the count
};

// A pure function of its arguments, shared by CalculateAt and GetCurrentSpeedAt so that both show
// the same number. With 1000 bytes already done, a mark at 2000, a count of 5000, 1 s accumulated
// and 1 s since the last sample, the speed is 4000 / 2 s = 2000 and the sample 3000 / 1 s = 3000.
SpeedReading ReadSpeed(const boost::posix_time::ptime& now, uint64_t transferred, int32_t limitRate,
                       uint64_t completed, uint64_t bytesAtLastSample, const boost::posix_time::ptime& lastSampleTime,
                       const boost::posix_time::time_duration& accumulated) {
  SpeedReading reading;
  reading.accumulated = accumulated;
  // Bytes of this run; a count at or below the already-done bytes (a slice
  // taken back) moved nothing.
  const uint64_t moved = transferred > completed ? transferred - completed : 0;
  // Before the first byte of this run the accumulated time stays as it was, so connecting does not
  // lower the speed.
  if (moved == 0) return reading;
  if (transferred == bytesAtLastSample) {
    if (limitRate == 0) {
      // Idle without a cap: the pause is not transfer time.
      reading.speed = BytesPerSecond(moved, accumulated);
      reading.adjustable = true;
    } else {
      // A capped job waits on purpose; that time counts.
      reading.accumulated += now - lastSampleTime;
      reading.speed = BytesPerSecond(moved, reading.accumulated);
      // The sample keeps its default of 0, so the waits of a capped job also enter the average.
      reading.takesSample = true;
    }
    return reading;
  }
  const boost::posix_time::time_duration interval = now - lastSampleTime;
  reading.accumulated += interval;
  reading.speed = BytesPerSecond(moved, reading.accumulated);
  // A count that went back since the last sample gives a sample of 0.
  const uint64_t delta = transferred > bytesAtLastSample ? transferred - bytesAtLastSample : 0;
  reading.sample = BytesPerSecond(delta, interval);
  reading.takesSample = true;
  reading.adjustable = true;
  reading.marksBytes = true;
  return reading;
}

}  // namespace

uint64_t CTransferProgress::Calculate(uint64_t transferred, int32_t limitRate, bool adjust,
                                      uint64_t reference) {
  return CalculateAt(LocalNow(), transferred, limitRate, adjust, reference);
}

// Takes the sampling locks in a fixed order, the same as in GetCurrentSpeedAt, and keeps them to
// the end so that the reading and the stored state belong together.
uint64_t CTransferProgress::CalculateAt(const boost::posix_time::ptime& now, uint64_t transferred,
                                        int32_t limitRate, bool adjust, uint64_t reference) {
  ReadLock completedLock(completedBytesLock);
  WriteLock lastBytesLock(bytesAtLastSampleLock);
  WriteLock sampleLock(samplesLock);
  WriteLock timeLock(lastSampleTimeLock);
  WriteLock accumulatedLock(accumulatedTimeLock);

  const SpeedReading reading =
      ReadSpeed(now, transferred, limitRate, completedBytes, bytesAtLastSample, lastSampleTime, accumulatedTime);
  accumulatedTime = reading.accumulated;
  if (reading.takesSample) samples.push_back(reading.sample);
  if (reading.marksBytes) bytesAtLastSample = transferred;
  // Moved at every call, even when nothing was counted. This is what drops an idle pause: the next
  // interval starts here and not at the last byte.
  lastSampleTime = now;
  return adjust && reading.adjustable ? AdjustSpeed(transferred, reading.speed, reference) : reading.speed;
}

uint64_t CTransferProgress::GetCurrentSpeed(uint64_t transferred, int32_t limitRate, bool adjust,
                                            uint64_t reference) const {
  return GetCurrentSpeedAt(LocalNow(), transferred, limitRate, adjust, reference);
}

uint64_t CTransferProgress::GetCurrentSpeedAt(const boost::posix_time::ptime& now, uint64_t transferred,
                                              int32_t limitRate, bool adjust, uint64_t reference) const {
  // Shared locks are enough because nothing is stored; asking often for the shown speed does not
  // add samples or shift the interval.
  ReadLock completedLock(completedBytesLock);
  ReadLock lastBytesLock(bytesAtLastSampleLock);
  ReadLock timeLock(lastSampleTimeLock);
  ReadLock accumulatedLock(accumulatedTimeLock);

  const SpeedReading reading =
      ReadSpeed(now, transferred, limitRate, completedBytes, bytesAtLastSample, lastSampleTime, accumulatedTime);
  return adjust && reading.adjustable ? AdjustSpeed(transferred, reading.speed, reference) : reading.speed;
}

// Bends a speed toward the band from 90 to 95 percent of the reference. Take a reference of 1000
// and a count ending in 5: the unit is 10, the band 900 to 950 and the jitter 5, so a speed of 980
// is shown as 945, and 920 stays.
uint64_t CTransferProgress::AdjustSpeed(uint64_t transferred, uint64_t speed, uint64_t reference) const {
  if (reference == 0) return speed;
  const uint64_t unit = reference / 100;
  // Below 100 bytes per second there is no unit to step by.
  if (unit == 0) return speed;
  const uint64_t high = reference * 95 / 100;
  // Less than one unit, and it follows the byte count, so the shown number still moves while the
  // speed is held at a limit.
  const uint64_t jitter = transferred % unit;
  if (speed > high) return high - jitter;
  const uint64_t low = reference * 90 / 100;
  if (speed >= low) return speed;
  // A speed of 0 is shown as it is; it would also be the divisor just below.
  if (speed == 0) return speed;
  // Takes totalBytesLock while the caller's sampling locks are held, so code that holds
  // totalBytesLock must not ask for those.
  const uint64_t total = GetTotalBytes();
  const uint64_t secondsLeft = total > transferred ? (total - transferred) / speed : 0;
  const uint64_t percent = speed * 100 / reference;
  int64_t step = 90 - static_cast<int32_t>(percent);
  // Spreads the gap over the time left. At speed 600, reference 1000 and 6000 bytes to go, the gap
  // is 30 and 10 seconds remain, so the step is 3 and the result 30 + 5 + 600 = 635. With less
  // than a second left the whole gap is added, giving 905.
  if (secondsLeft != 0) step /= static_cast<int64_t>(secondsLeft);
  return static_cast<uint64_t>(step * static_cast<int64_t>(unit)) + jitter + speed;
}

// The mean of the faster half of the samples, so slow starts and waits weigh less. It sorts a
// copy, so the stored samples keep their order.
uint64_t CTransferProgress::GetAverageSpeed() const {
  std::vector<uint64_t> ordered = GetSamples();
  const size_t n = ordered.size();
  if (n == 0) return 0;
  std::sort(ordered.begin(), ordered.end());
  // Rounds down, so an odd count keeps the middle sample: of 10, 20, 30, 40, 50 the last three
  // count and the result is 40. A single sample is its own average, and the divisor is at least 1.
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
