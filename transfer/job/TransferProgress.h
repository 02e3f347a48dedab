#pragma once
// CTransferProgress: how far one job has got: bytes moved, total and
// already-done bytes, the names of the files in flight, how many files
// finished, and the samples from which the shown speed and the average
// speed are computed. A finished file leaves no name behind: a job of any
// number of files (a listing of a hundred thousand) keeps only its count.
// A member of the job manager; read by the page threads (through the
// CheckTimeout callback), the MFT reporter and the session manager, written
// by every worker of the job.
//
// Sampling: the job takes its own samples (Calculate), once per pass of
// its status thread's progress worker, so the average speed does not depend
// on anyone reading the progress. Readers ask GetCurrentSpeed, which shows
// the same figure without moving the samples.
//
// Locks: every field has its own reader-writer lock, held for the one read
// or write. Operations that hold several take them in this order:
//   completedFilesLock, transferringFilesLock (MoveToCompletedFiles);
//   completedBytesLock (shared), bytesAtLastSampleLock, samplesLock,
//   lastSampleTimeLock, accumulatedTimeLock (Calculate; GetCurrentSpeed
//   takes them shared, without samplesLock).
// AdjustSpeed reads totalBytes under its own lock inside Calculate's locks;
// nothing takes Calculate's locks while holding totalBytesLock.
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

class CFileInfoList;
class CTransferManagerBaseThread;

class CTransferProgress {
 public:
  // manager: the owning job (not owned; may be null for a stand-alone
  // record); fileList: the job's files, kept for the record's readers.
  CTransferProgress(CTransferManagerBaseThread* manager, boost::shared_ptr<CFileInfoList> fileList);
  CTransferProgress(const CTransferProgress&) = delete;
  CTransferProgress& operator=(const CTransferProgress&) = delete;

  CTransferManagerBaseThread* GetManager() const { return manager; }
  boost::shared_ptr<CFileInfoList> GetFileList() const { return fileList; }

  void AddTransferredBytes(uint64_t bytes);
  // Never goes below 0.
  void SubtractTransferredBytes(uint64_t bytes);
  uint64_t GetTransferredBytes() const;
  void AddTotalBytes(uint64_t bytes);
  uint64_t GetTotalBytes() const;
  // Bytes done before this run (resumed or passed files); never part of the
  // speed. Subtracting never goes below 0.
  void AddCompletedBytes(uint64_t bytes);
  void SubtractCompletedBytes(uint64_t bytes);
  uint64_t GetCompletedBytes() const;

  // Restarts the sampling clock: the transfer starts now.
  void SetStartTime();

  // Appends the name unless it is already listed.
  void AddTransferringFile(const std::wstring& name);
  // Takes the first equal name off the transferring list (when there) and
  // counts one more finished file in every case.
  void MoveToCompletedFiles(const std::wstring& name);
  int GetCompletedFileCount() const;
  int GetTransferringFileCount() const;

  // The speed shown for transferredBytes bytes moved so far, in bytes per
  // second, sampling the interval since the previous call. limitRate is the
  // job's rate cap (0 = none): a capped job counts its idle time. With
  // adjust, the speed is bent toward reference (AdjustSpeed). Less than one
  // millisecond of counted time gives 0, never a division by zero.
  uint64_t Calculate(uint64_t transferredBytes, int32_t limitRate, bool adjust, uint64_t reference);
  // The same at a given local time (the clock of Calculate), for callers
  // that own the clock.
  uint64_t CalculateAt(const boost::posix_time::ptime& now, uint64_t transferredBytes, int32_t limitRate,
                       bool adjust, uint64_t reference);
  // The speed Calculate would show now, changing nothing: no sample, no
  // counted time, no moved clock. For everyone who only reads the figure.
  uint64_t GetCurrentSpeed(uint64_t transferredBytes, int32_t limitRate, bool adjust, uint64_t reference) const;
  uint64_t GetCurrentSpeedAt(const boost::posix_time::ptime& now, uint64_t transferredBytes, int32_t limitRate,
                             bool adjust, uint64_t reference) const;
  // Bends speed toward reference: above 95 % it is pulled to 95 % less a
  // jitter from transferredBytes, from 90 % up it stays, below it is raised
  // by a step that shrinks with the seconds left. A reference below 100 or a
  // speed of 0 give the speed unchanged.
  uint64_t AdjustSpeed(uint64_t transferredBytes, uint64_t speed, uint64_t reference) const;
  // Mean of the upper half of the samples (ascending order, from position
  // n * 50 / 100 on); 0 without samples.
  uint64_t GetAverageSpeed() const;

  // For tests and reports: the samples taken so far and the counted time.
  std::vector<uint64_t> GetSamples() const;
  boost::posix_time::time_duration GetAccumulatedTime() const;

 private:
  CTransferManagerBaseThread* const manager;
  const boost::shared_ptr<CFileInfoList> fileList;

  mutable boost::shared_mutex completedFilesLock;
  int completedFileCount = 0;  // completedFilesLock
  mutable boost::shared_mutex transferringFilesLock;
  std::list<std::wstring> transferringFiles;  // transferringFilesLock
  mutable boost::shared_mutex transferredBytesLock;
  uint64_t transferredBytes = 0;  // transferredBytesLock
  mutable boost::shared_mutex totalBytesLock;
  uint64_t totalBytes = 0;  // totalBytesLock
  mutable boost::shared_mutex completedBytesLock;
  uint64_t completedBytes = 0;  // completedBytesLock
  mutable boost::shared_mutex lastSampleTimeLock;
  boost::posix_time::ptime lastSampleTime;  // lastSampleTimeLock
  mutable boost::shared_mutex accumulatedTimeLock;
  boost::posix_time::time_duration accumulatedTime;  // accumulatedTimeLock; zero
  mutable boost::shared_mutex bytesAtLastSampleLock;
  uint64_t bytesAtLastSample = 0;  // bytesAtLastSampleLock
  mutable boost::shared_mutex samplesLock;
  std::vector<uint64_t> samples;  // samplesLock; bytes per second
};
