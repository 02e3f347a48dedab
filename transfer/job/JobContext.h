#pragma once
// CJobContext: what a job's workers need of their job, and no more: the
// settings decided once at the start, the job log, the stop event, the
// error decisions and the finished-file count. The job manager provides it
// (CTransferManagerBaseThread implements this interface); a worker that
// holds a CJobContext& reaches nothing else of the manager through it, and
// a test can stand in for the job with a small recording implementation.
//
// Every member may be called from any worker thread. Implementations take
// their own locks; none of these calls waits on a worker, but
// NotifyFileError may wait for the owner's decision (see the manager).
#include <boost/shared_ptr.hpp>
#include <cstdint>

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
};
