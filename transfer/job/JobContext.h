#pragma once
// CJobContext: what a job's workers need of their job, and no more: the
// settings decided once at the start, the job log, the stop event, the
// error decisions, the finished-file count, the job's byte and progress
// accounting, the notices toward the job's owner, and the hand-off of files
// and work between the job's threads. The job manager provides it
// (CTransferManagerBaseThread implements this interface); a worker that
// holds a CJobContext& reaches nothing else of the manager through it, and
// a test can stand in for the job with a small recording implementation.
//
// Every member may be called from any worker thread. Implementations take
// their own locks; none of these calls waits on a worker, but
// NotifyFileError may wait for the owner's decision (see the manager).
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class CAdditionFileInfo;
class CAdditionFileInfoQueue;
class CCreateFileInfoBaseThread;
class CFileInfo;
class CFileInfoList;
class CFileSlice;
class CJobLog;
class CJobStopEvent;
class CPropertyDataBase;
class CScheduleBaseThread;
class CTransferFileInfo;
class CTransferItem;
class TransferErrorInfo;
struct JobSettings;

class CJobContext {
 public:
  using FileInfoPtr = boost::shared_ptr<CTransferFileInfo>;
  using SlicePtr = boost::shared_ptr<CFileSlice>;
  // The owner's proxy look-up: the proxies for a URL.
  using ProxyLookup = std::function<std::vector<std::wstring>(const std::wstring&)>;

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

  // ---- the owner's view: options, texts and notices ----
  // Fixed at construction; read by every worker.
  virtual boost::shared_ptr<CPropertyDataBase> GetOptions() const = 0;
  // The owner's proxy look-up, set before the job starts (may be empty).
  virtual const ProxyLookup& GetProxyLookup() const = 0;
  // The local address a session sends from (empty: any).
  virtual std::wstring GetAdapterAddress(int sessionIndex) const = 0;
  // A text of the job's message table by its id.
  virtual std::wstring GetMessageText(const std::wstring& id) const = 0;
  // Notices toward the owner, each through its callback; the handlers run
  // on the calling worker, with no lock of the job held. An answer is the
  // handler's; without a handler false, unless said otherwise.
  virtual void NotifyFileComplete(const FileInfoPtr& fileInfo) = 0;
  virtual void NotifySliceCompleted(const FileInfoPtr& fileInfo, const SlicePtr& slice) = 0;
  virtual bool NotifyUploadFileInfo(const FileInfoPtr& fileInfo) = 0;
  virtual bool NotifyFileProgress(const FileInfoPtr& fileInfo) = 0;
  // The slice the owner's store keeps for the file from startOffset (empty:
  // none).
  virtual SlicePtr AskSaveFile(const FileInfoPtr& fileInfo, uint64_t startOffset) = 0;
  virtual bool NotifySliceTransferred(const FileInfoPtr& fileInfo, const SlicePtr& slice) = 0;
  virtual bool NotifyUploadSliceCompleted(const FileInfoPtr& fileInfo, const SlicePtr& slice) = 0;
  virtual void NotifySliceRecreated(const std::string& key) = 0;
  // The owner's answer to the job's phase (0 without a handler).
  virtual int NotifyTransferPhase(int phase) = 0;
  // The owner's decision on a file whose target exists (true without a
  // handler); first and second are the download schedule's, and may be
  // written.
  virtual bool AskDuplicateFile(const FileInfoPtr& fileInfo, int& first, int& second) = 0;
  // The file's server-info message to the MFT server (when the job reports
  // to one).
  virtual void PostFileNotice(const FileInfoPtr& fileInfo, const std::wstring& serverHost,
                              const std::wstring& serverId, const std::wstring& serverGroupId,
                              const std::wstring& serverLatitude, const std::wstring& serverLongitude,
                              bool flag) = 0;

  // ---- hand-off of files and work ----
  // The job's files (fixed at construction; the list locks itself).
  virtual boost::shared_ptr<CFileInfoList> GetFileList() const = 0;
  virtual boost::shared_ptr<CFileInfo> FindFileInfo(const std::string& uniqueId) const = 0;
  // The page's later records (may be empty: a job without one).
  virtual boost::shared_ptr<CAdditionFileInfoQueue> GetAdditionQueue() const = 0;
  // Puts a record back at the queue's front, to be listed first.
  virtual void PushFrontAdditionFileInfo(const boost::shared_ptr<CAdditionFileInfo>& item) = 0;
  // The file-list thread's end of the list (true: complete) and its notice
  // of a first file; both wake the job's first-file wait.
  virtual void SetFileListCompleted(bool value) = 0;
  virtual void NotifyFileInfoAdded() = 0;
  // Whether a schedule with nothing pending rests and asks again: true for
  // a job without later records, while records wait in the queue and while
  // the file-list thread lists one.
  virtual bool IsFileInfoFinished() = 0;
  // The running schedule and file-list thread (empty before they are made
  // and after the job ends); held by the caller for the call's length.
  virtual boost::shared_ptr<CScheduleBaseThread> GetScheduleThread() = 0;
  virtual boost::shared_ptr<CCreateFileInfoBaseThread> GetFileInfoThread() = 0;
  // Hands a listed file to the schedule.
  virtual void AddFileToSchedule(const boost::shared_ptr<CFileInfo>& fileInfo) = 0;
  // Asks the schedule to close the file of this key; false without a
  // schedule.
  virtual bool PushScheduleFileName(const std::string& uniqueId) = 0;
  // Asks the schedule for the next slice; false without a schedule.
  virtual bool RequestNextSchedule() = 0;
  // Files the schedule holds and has not cut into slices (0 without one).
  virtual int GetPendingFileCount() = 0;
  // Waits at most `milliseconds` until the schedule holds no more than
  // `count` pending files, or stopped() holds (at once without a schedule).
  // stopped() runs under the schedule's pending-file lock; whoever makes it
  // true calls WakePendingFileWaits afterwards.
  virtual void WaitPendingFileCountAtMost(int count, int milliseconds, const std::function<bool()>& stopped = {}) = 0;
  virtual void WakePendingFileWaits() = 0;
  // Puts a work item back at the front of the sessions' queue.
  virtual void PushTransferItemFront(const boost::shared_ptr<CTransferItem>& item) = 0;
};
