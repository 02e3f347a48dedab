#pragma once
// CJobContext: what a job's workers need of their job, and no more: the
// settings decided once at the start, the job log, the stop event, the
// error decisions, the finished-file count and the job's byte and progress
// accounting. The job manager provides it
// (CTransferManagerBaseThread implements this interface); a worker that
// holds a CJobContext& reaches nothing else of the manager through it, and
// a test can stand in for the job with a small recording implementation.
//
// Every member may be called from any worker thread. Implementations take
// their own locks; none of these calls waits on a worker, but
// NotifyFileError may wait for the owner's decision (see the manager).
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

class CFileSlice;
class CJobLog;
class CJobStopEvent;
class CTransferFileInfo;
class TransferErrorInfo;
struct JobSettings;

class CJobContext {
 public:
  using FileInfoPtr = boost::shared_ptr<CTransferFileInfo>;
  using SlicePtr = boost::shared_ptr<CFileSlice>;

  virtual ~CJobContext() = default;

  // ---- settings, log, stop ----
  // Decided once before the workers start; unchanged while they run.
  virtual const JobSettings& GetJobSettings() const = 0;
  virtual const CJobLog& GetJobLog() const = 0;
  // Set by a stop and by the job's first error; every wait of a worker
  // ends on it.
  virtual const CJobStopEvent& GetStopEvent() const = 0;
  virtual bool IsCancel() const = 0;
  virtual bool IsError() const = 0;
  // Ends the job: pause true marks it paused, false cancelled.
  virtual void Stop(bool pause) = 0;

  // ---- errors ----
  // Reports one file's error to the owner; true when the job goes on (the
  // record's third flag then asks to pass the file over).
  virtual bool NotifyFileError(const FileInfoPtr& fileInfo, const SlicePtr& slice, TransferErrorInfo& error) = 0;
  // The job's first error: the job ends in error.
  virtual void SetErrorInfo(const TransferErrorInfo& error) = 0;
  // A file was given up: the job goes on and ends in error.
  virtual void SetTransferFail() = 0;

  // ---- progress ----
  // One more finished file (completed true) or a wake-up of the
  // completion wait (false).
  virtual void PostTransferCompletedItem(bool completed) = 0;
  virtual bool NotifyFileStatus(const FileInfoPtr& fileInfo) = 0;

  // ---- byte and progress accounting ----
  // Each figure is one atomic step of its own (the job's CTransferProgress
  // or an atomic counter); no call waits and none takes a lock of the
  // caller's. A byte figure never goes below 0.
  // Transferred: moved by this run (the speed counts them); completed:
  // done before it (resumed or passed files); total: the whole job.
  virtual void AddTransferredBytes(uint64_t bytes) = 0;
  virtual void SubtractTransferredBytes(uint64_t bytes) = 0;
  virtual uint64_t GetTransferredBytes() const = 0;
  virtual void AddTotalBytes(uint64_t bytes) = 0;
  virtual uint64_t GetTotalBytes() const = 0;
  virtual void AddCompletedBytes(uint64_t bytes) = 0;
  virtual void SubtractCompletedBytes(uint64_t bytes) = 0;
  // The names of the files in flight and finished.
  virtual void AddTransferringFile(const std::wstring& name) = 0;
  virtual void MoveToCompletedFiles(const std::wstring& name) = 0;
  // Files that completed in this job.
  virtual void IncreaseCompletedFileCount() = 0;
  // Slices a session is sending or fetching right now.
  virtual void IncreaseActiveTransferCount() = 0;
  virtual void DecreaseActiveTransferCount() = 0;
  virtual int GetActiveTransferCount() const = 0;
  // Slices handed to the sessions' queue and not yet done.
  virtual void IncreaseScheduledSliceCount() = 0;
  virtual void DecreaseScheduledSliceCount() = 0;
  virtual int GetScheduledSliceCount() const = 0;
  // The sessions running now.
  virtual int GetSessionCount() const = 0;
  // How many files of the list, from its start, the run counted in the
  // total bytes before any thread added more (0 before the run).
  virtual int GetRunCountedFileCount() const = 0;
  // Finished files posted so far (PostTransferCompletedItem(true)): while
  // it stays the same, no file has finished.
  virtual uint64_t GetFinishedFilePostCount() const = 0;
};
