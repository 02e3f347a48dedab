#pragma once
// CTransferManagerBaseThread: the base of every job manager. One object runs
// one transfer job (an upload, a merged upload or a download of one file
// list) on a thread of its own. The base owns what the job's threads share:
// the options, the file list, the worker threads (file-list, schedule,
// sessions, status, session manager), the queues between them, the counters
// and progress record, the first error, the 23 callbacks through which the
// owning page thread follows the job, the job log and the MFT reporter. The
// derived managers supply the job body (Run, following the skeleton RunJob)
// and the creation of their workers.
//
// Life: the owner builds the options and the file list, constructs the
// manager and keeps it in a boost::shared_ptr, stores its callbacks, calls
// Start and later Join; Stop may come at any time, from any thread (also from
// a callback). The owner keeps the manager until Join has returned. Every
// worker is stopped and joined by the run before it returns, on every path.
//
// Lock order. Locks that nest are always taken in this order:
//   runLock -> stopLock -> pauseLock -> errorLock -> threadListLock
//     -> sessionLock -> the schedule thread's workerListLock
// fileInfoLock, decisionLock, errorStopLock (then decisionLock),
// transferFailLock, jobThreadLock and the queues' own locks are leaves: no
// other manager lock is taken while one of them is held.
// Stop sets the stop and pause flags first (stopLock, pauseLock), wakes the
// first-file and decision waits, and only then takes runLock to stop the
// workers, so a run that waits under runLock can always be stopped.
// No callback runs while a manager lock is held: the run fires its
// callbacks (and reports its start-up failures to the owner) only after
// releasing runLock, and it lets go of runLock for the handshake (which asks
// the owner's proxy look-up) and the MFT start report; it takes the lock
// again to start the workers only when no stop came meanwhile. A handler
// may therefore call Stop from any callback. The decision waits hold only
// decisionLock.
//
// Counters are atomics (one per counter, each read or changed in one step);
// flags are plain bools under their own locks.
//
// Workers are handed the manager as a CJobContext (settings, log, stop
// event, error decisions, finished files): what they need of the job and
// no more. The settings are decided once on the job thread before any
// worker starts (ApplyJobSettings) and only read afterwards; the stop event
// is set by Stop and by the first error.
#include <atomic>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <boost/thread/thread.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/JsonValue.h"
#include "transfer/job/AdapterAddressSet.h"
#include "transfer/job/JobContext.h"
#include "transfer/job/JobLog.h"
#include "transfer/job/JobSettings.h"
#include "transfer/job/JobStopEvent.h"
#include "transfer/job/MFTReporter.h"
#include "transfer/job/SessionManagerThread.h"
#include "transfer/job/TransferCompletedItem.h"
#include "transfer/job/TransferProgress.h"
#include "transfer/job/TransferStatusThread.h"
#include "transfer/model/TransferErrorInfo.h"
#include "transfer/model/TransferItemQueue.h"

class CAdditionFileInfo;
class CAdditionFileInfoQueue;
class CCreateFileInfoBaseThread;
class CFileInfo;
class CFileInfoList;
class CFileSlice;
class CMFTTransferInfo;
class CPropertyDataBase;
class CScheduleBaseThread;
class CSessionManagerThread;
class CStringTable;
class CTransferBaseThread;
class CTransferFileInfo;
class CTransferItem;
class CTransferStatusThread;
class CVeloTransferLog;

class CTransferManagerBaseThread : public virtual CJobContext,
                                   public CTransferStatusJob,
                                   public CSessionGrowthJob {
 public:

  // The 23 callbacks, in member order. Stored before Start and left
  // unchanged while the job runs; handlers run on the thread that fires them
  // (a worker, the status thread or the job thread), never under a manager
  // lock, and must not call Join or destroy the manager.
  using TransferStartCallback = boost::function<bool()>;
  using VoidCallback = boost::function<void()>;
  using FileCallback = boost::function<void(FileInfoPtr)>;
  using SliceCallback = boost::function<void(FileInfoPtr, SlicePtr)>;
  using CheckTimeoutCallback = boost::function<void(CTransferProgress&)>;
  // The handler may set the record's third flag (pass the file over).
  using ErrorReportCallback = boost::function<bool(TransferErrorInfo&)>;
  using FileQueryCallback = boost::function<bool(FileInfoPtr)>;
  using SaveFileCallback = boost::function<SlicePtr(FileInfoPtr, uint64_t)>;
  using SliceQueryCallback = boost::function<bool(FileInfoPtr, SlicePtr)>;
  using SliceRecreatedCallback = boost::function<void(const std::string&)>;
  using TransferPhaseCallback = boost::function<int(int)>;
  // The two integers are the download schedule's (they may be written).
  using DuplicateFileCallback =
      boost::function<bool(boost::shared_ptr<CFileInfoList>, FileInfoPtr, int&, int&)>;
  using MFTReportCallback = boost::function<bool(boost::shared_ptr<CMFTTransferInfo>)>;
  using TransferResultCallback = boost::function<std::wstring()>;
  using ProxyLookupCallback = std::function<std::vector<std::wstring>(const std::wstring&)>;

  // The download form (no addition queue) and the upload form.
  // mftReportEnabled: the job's direction for its MFT status messages, 1 for
  // the uploads and 0 for the download. An empty message table gets the
  // built-in English one.
  CTransferManagerBaseThread(boost::shared_ptr<CPropertyDataBase> options,
                             boost::shared_ptr<CFileInfoList> fileList, int mftReportEnabled,
                             boost::shared_ptr<CStringTable> messageTable);
  CTransferManagerBaseThread(boost::shared_ptr<CPropertyDataBase> options,
                             boost::shared_ptr<CFileInfoList> fileList,
                             boost::shared_ptr<CAdditionFileInfoQueue> additionQueue, int mftReportEnabled,
                             boost::shared_ptr<CStringTable> messageTable);
  // Joins the job thread when the owner has not, clears the callbacks (last
  // to first), then stops and joins what workers are left and releases the
  // members.
  ~CTransferManagerBaseThread() override;
  CTransferManagerBaseThread(const CTransferManagerBaseThread&) = delete;
  CTransferManagerBaseThread& operator=(const CTransferManagerBaseThread&) = delete;

  // ---- life cycle ----
  // Starts Run(continued, notifyEnd) on a job thread; false, with nothing
  // changed, when the thread cannot be created.
  bool Start(bool continued, bool notifyEnd);
  // Waits for the job thread; returns at once when none runs.
  void Join();
  // Joins the run, then lets go of what it held: its workers (the
  // sessions' clients with their kept connections, the file-list and
  // schedule objects, the status and session-manager workers), the open
  // files of items still queued and its log's files, so that a job whose
  // end waits to be read holds no descriptor and no thread. The counters,
  // the progress, the error and the options stay for their readers; a
  // later Stop finds nothing to stop, and the manager's release leaves the
  // addition queue it shared (the owner's next run reads it) as it is.
  // The owner's thread, never a worker's.
  void ReleaseRun();
  // Ends the job: pause true marks it paused, false cancelled. Wakes every
  // wait of the job and stops the workers; joins nothing (the run does).
  // Sets the stop event.
  void Stop(bool pause) override;

  // ---- virtual slots of the job body ----
  // One file-info record (a JSON object) of a file to add to a running
  // download; true in the base.
  virtual bool ParseFileInfo(const WJsonValue& record);
  // Adds count sessions while the job runs (the session manager calls it).
  bool AddTransferThread(int count) override = 0;
  // Creates and starts the file-list thread.
  virtual bool CreateFileInfoThread() = 0;
  // Creates the schedule thread (RunScheduleThread starts it).
  virtual bool CreateScheduleThread() = 0;
  // Creates the initial sessions and sets the session count.
  virtual bool CreateTransferThread(int count) = 0;
  // Waits until every file is finished (true) or the job stops or fails
  // (false).
  virtual bool WaitTransferCompleted();
  // Wakes and ends every worker: the schedule's queue is closed with one end
  // item per worker, the sessions' queue stopped with one marker per session.
  virtual void StopTransferThreads();
  // The job body, on the job thread.
  virtual void Run(bool continued, bool notifyEnd) = 0;
  // The end-of-job notice to the server with the status text ("complete",
  // "cancel", "pause", "error").
  virtual void SendTransferCompleted(const std::wstring& status, const TransferErrorInfo& error) = 0;

  // ---- workers (called by the run) ----
  bool CreateTransferStatusThread();
  bool RunTransferStatusThread();
  bool RunScheduleThread();
  bool RunSessionManagerThread();
  // Stops and joins the file-list thread, the status and session-manager
  // workers, the schedule workers and the sessions, in that order. Ends the
  // decision waits first, so no worker blocks its join.
  void JoinWorkerThreads();
  // Waits for the first file: returns when a file is listed, the list is
  // complete, NotifyFileInfoAdded is called, or the job stops or fails.
  void WaitFileInfoAdded();
  void NotifyFileInfoAdded() override;
  void PostTransferCompletedItem(bool completed) override;
  // How many finished files were posted so far: every file that closes or
  // is passed over is posted, so while this count stays the same no file
  // has finished.
  uint64_t GetFinishedFilePostCount() const override { return finishedFilePosts.load(std::memory_order_acquire); }
  // Marks the list complete; true also wakes the completion wait and the
  // first-file wait.
  void SetFileListCompleted(bool value) override;

  // ---- hand-off of files and work ----
  void AddFileToSchedule(const boost::shared_ptr<CFileInfo>& fileInfo) override;
  void PushScheduleFileLocked(const std::string& uniqueId, const SlicePtr& slice);
  bool PushScheduleFile(const std::string& uniqueId, const SlicePtr& slice);
  bool PushScheduleFileName(const std::string& uniqueId) override;
  bool RequestNextSchedule() override;
  int GetPendingFileCount() override;
  // Waits at most `milliseconds` until the schedule holds no more than
  // `count` pending files, or stopped() holds (at once when there is no
  // schedule thread). stopped() runs under the schedule's pending-file
  // lock; whoever makes it true calls WakePendingFileWaits afterwards.
  void WaitPendingFileCountAtMost(int count, int milliseconds, const std::function<bool()>& stopped = {}) override;
  void WakePendingFileWaits() override;
  void PushTransferItemFront(const boost::shared_ptr<CTransferItem>& item) override;
  void PushFrontAdditionFileInfo(const boost::shared_ptr<CAdditionFileInfo>& item) override;
  bool IsFileInfoFinished() override;
  boost::shared_ptr<CFileInfo> FindFileInfo(const std::string& uniqueId) const override;
  std::wstring GetAdapterAddress(int sessionIndex) const override;
  // Keeps only the adapter addresses through which the server of url
  // answers (job thread, before the sessions exist).
  void DropUnreachableAdapters(const std::wstring& url) { adapterAddresses.DropUnreachable(url); }

  // ---- job context ----
  const JobSettings& GetJobSettings() const override { return jobSettings; }
  const CJobLog& GetJobLog() const override { return jobLog; }
  const CJobStopEvent& GetStopEvent() const override { return stopEvent; }
  CJobContext& GetJobContext() { return *this; }

  // ---- logging ----
  void WriteTransferLog(int level, int flags, const std::wstring& text);
  void WriteTransferLogData(int level, const std::string& text, int flags);
  std::wstring GetTransferLogPath() const;
  // The options as indented JSON, secrets masked.
  void WriteOptionsLog();
  std::wstring GetMessageText(const std::wstring& id) const override;

  // ---- counters and progress ----
  void SetTotalFileCount(int count) { totalFileCount = count; }
  void IncreaseTotalFileCount() { ++totalFileCount; }
  void DecreaseTotalFileCount() { --totalFileCount; }
  int GetTotalFileCount() const { return totalFileCount; }
  // How many files of the list, from its start, the run counted in the
  // job's total bytes before any thread added more (0 before the run).
  int GetRunCountedFileCount() const override { return runCountedFileCount; }
  void IncreaseCompletedFileCount() override { ++completedFileCount; }
  int GetCompletedFileCount() const { return completedFileCount; }
  void IncreaseActiveTransferCount() override { ++activeTransferCount; }
  void DecreaseActiveTransferCount() override { --activeTransferCount; }
  int GetActiveTransferCount() const override { return activeTransferCount; }
  void IncreaseScheduledSliceCount() override { ++scheduledSliceCount; }
  void DecreaseScheduledSliceCount() override { --scheduledSliceCount; }
  int GetScheduledSliceCount() const override { return scheduledSliceCount; }
  int GetSessionCount() const override { return sessionCount; }
  uint64_t GetMaxSliceSize() const { return maxSliceSize; }

  void AddTransferredBytes(uint64_t bytes) override { progress.AddTransferredBytes(bytes); }
  void SubtractTransferredBytes(uint64_t bytes) override { progress.SubtractTransferredBytes(bytes); }
  uint64_t GetTransferredBytes() const override { return progress.GetTransferredBytes(); }
  void AddTotalBytes(uint64_t bytes) override { progress.AddTotalBytes(bytes); }
  uint64_t GetTotalBytes() const override { return progress.GetTotalBytes(); }
  void AddCompletedBytes(uint64_t bytes) override { progress.AddCompletedBytes(bytes); }
  void SubtractCompletedBytes(uint64_t bytes) override { progress.SubtractCompletedBytes(bytes); }
  void SetStartTime() { progress.SetStartTime(); }
  void AddTransferringFile(const std::wstring& name) override { progress.AddTransferringFile(name); }
  void MoveToCompletedFiles(const std::wstring& name) override { progress.MoveToCompletedFiles(name); }
  // The current speed for transferredBytes (with "limitRate"), as the
  // job's sampling shows it now. A reader's call moves no sample: the job
  // samples its own speed (SampleTransferSpeed).
  uint64_t GetTransferProgress(uint64_t transferredBytes, bool adjust, uint64_t reference);
  // Takes one speed sample of the job's transferred bytes
  // (CTransferProgress::Calculate with "limitRate"); the status thread's
  // progress worker calls it, so the average speed that the session manager
  // follows is sampled whether or not anyone reads the progress.
  void SampleTransferSpeed() override;
  uint64_t GetAverageSpeed() const override { return progress.GetAverageSpeed(); }
  CTransferProgress& GetProgress() { return progress; }

  // ---- errors and flags ----
  // Keeps the first error only: logs it, empties the queues and wakes the
  // completion wait. Later records change nothing.
  void SetError(TransferErrorInfo error);
  void SetErrorInfo(const TransferErrorInfo& error) override { SetError(error); }
  // A copy of the job's first error (empty before one).
  TransferErrorInfo GetErrorInfo() const;
  bool IsError() const override;
  bool IsCancel() const override;
  bool IsPause() const;
  void SetTransferFail() override;
  bool IsTransferFail() const;
  // The owner's decision on a reported error reads "go on" when true:
  // the reporter retries the failed step, or passes the file over when the
  // handler set the record's third flag. False lets the error stand: the
  // reporter makes it the job's error and the job ends in error. (The
  // owner's interface keeps the name SetErrorStop for it.)
  //
  // Reports an error to the owner and returns its decision (true: go on);
  // false at once without a handler. Waits for the decision when the
  // handler answers false (it decides later through SetErrorStop).
  bool NotifyError(TransferErrorInfo& error);
  // Reports one file's error and returns the decision: true, the caller goes
  // on with the file (its error mark is cleared unless it is passed over);
  // false, the caller records the error as the job's. False without a
  // handler. An error of a file whose earlier error is still being reported
  // waits for that decision instead of asking again.
  bool NotifyFileError(const FileInfoPtr& fileInfo, const SlicePtr& slice, TransferErrorInfo& error) override;
  // The owner's decision: true go on, false let the error stand. Wakes
  // every decision wait.
  void SetErrorStop(bool goOn);
  // The last decision given (true: go on); false before any.
  bool IsErrorStop() const;

  // ---- MFT reports ----
  // jobKind 1 upload, 0 download. A continued job restarts only the
  // reporter's progress clock.
  void ReportTransferStart(int jobKind, bool continued);
  // state: 1 transferring, 2 complete, 3 cancelled, 4 paused, 5 error.
  void ReportTransferStatus(int state) override;

  // ---- callbacks: setters and notifiers ----
  void SetTransferStartCallback(TransferStartCallback callback) {
    transferStartCallback = std::move(callback);
  }
  void SetTransferCompleteCallback(VoidCallback callback) { transferCompleteCallback = std::move(callback); }
  void SetFileCompleteCallback(FileCallback callback) { fileCompleteCallback = std::move(callback); }
  void SetCheckTimeoutCallback(CheckTimeoutCallback callback) { checkTimeoutCallback = std::move(callback); }
  void SetTransferCancelCallback(VoidCallback callback) { transferCancelCallback = std::move(callback); }
  void SetTransferErrorCallback(VoidCallback callback) { transferErrorCallback = std::move(callback); }
  void SetErrorReportCallback(ErrorReportCallback callback) { errorReportCallback = std::move(callback); }
  void SetSaveFileCallback(SaveFileCallback callback) { saveFileCallback = std::move(callback); }
  void SetSliceTransferredCallback(SliceQueryCallback callback) {
    sliceTransferredCallback = std::move(callback);
  }
  void SetTransferPhaseCallback(TransferPhaseCallback callback) {
    transferPhaseCallback = std::move(callback);
  }
  void SetDuplicateFileCallback(DuplicateFileCallback callback) {
    duplicateFileCallback = std::move(callback);
  }
  // Also installs a copy in the job's MFT reporter.
  void SetMFTReportCallback(MFTReportCallback callback);
  void SetTransferResultCallback(TransferResultCallback callback) {
    transferResultCallback = std::move(callback);
  }

  void NotifyTransferComplete();
  void NotifyTransferError();
  void NotifyTransferEnd();
  void NotifyFileComplete(const FileInfoPtr& fileInfo) override;
  void NotifySliceCompleted(const FileInfoPtr& fileInfo, const SlicePtr& slice) override;
  bool NotifyUploadFileInfo(const FileInfoPtr& fileInfo) override;
  bool NotifyFileStatus(const FileInfoPtr& fileInfo) override;
  bool NotifyFileProgress(const FileInfoPtr& fileInfo) override;
  SlicePtr AskSaveFile(const FileInfoPtr& fileInfo, uint64_t startOffset) override;
  bool NotifySliceTransferred(const FileInfoPtr& fileInfo, const SlicePtr& slice) override;
  bool NotifyUploadSliceCompleted(const FileInfoPtr& fileInfo, const SlicePtr& slice) override;
  void NotifySliceRecreated(const std::string& key) override;
  int NotifyTransferPhase(int phase) override;
  bool AskDuplicateFile(const FileInfoPtr& fileInfo, int& first, int& second) override;
  std::wstring GetTransferResult();
  void PostFileNotice(const FileInfoPtr& fileInfo, const std::wstring& serverHost,
                      const std::wstring& serverId, const std::wstring& serverGroupId,
                      const std::wstring& serverLatitude, const std::wstring& serverLongitude,
                      bool flag) override;
  // The status thread's firing of CheckTimeout.
  void FireCheckTimeout() override;

  // ---- shared members the job's threads read ----
  boost::shared_ptr<CPropertyDataBase> GetOptions() const override { return options; }
  const ProxyLookup& GetProxyLookup() const override { return proxyLookupCallback; }
  boost::shared_ptr<CFileInfoList> GetFileList() const override { return fileInfoList; }
  boost::shared_ptr<CAdditionFileInfoQueue> GetAdditionQueue() const override { return additionQueue; }
  boost::shared_ptr<CVeloTransferLog> GetTransferLog() const { return transferLog; }
  CTransferItemQueue& GetTransferItemQueue() { return transferItemQueue; }
  boost::shared_ptr<CScheduleBaseThread> GetScheduleThread() override;
  boost::shared_ptr<CCreateFileInfoBaseThread> GetFileInfoThread() override;

  // Callbacks the owner assigns directly (the others have setters above).
  TransferStartCallback transferStartCallback;      // 1
  VoidCallback transferCompleteCallback;            // 2
  FileCallback fileCompleteCallback;                // 3
  SliceCallback sliceCompletedCallback;             // 4
  CheckTimeoutCallback checkTimeoutCallback;        // 5
  VoidCallback transferCancelCallback;              // 6
  VoidCallback transferErrorCallback;               // 7
  VoidCallback transferPauseCallback;               // 8
  ErrorReportCallback errorReportCallback;          // 9
  FileQueryCallback uploadFileInfoCallback;         // 10
  FileQueryCallback fileStatusCallback;             // 11
  FileQueryCallback fileProgressCallback;           // 12
  SaveFileCallback saveFileCallback;                // 13
  SliceQueryCallback sliceTransferredCallback;      // 14
  SliceQueryCallback uploadSliceCompletedCallback;  // 15
  SliceRecreatedCallback sliceRecreatedCallback;    // 16
  TransferPhaseCallback transferPhaseCallback;      // 17
  DuplicateFileCallback duplicateFileCallback;      // 18
  MFTReportCallback mftReportCallback;              // 19
  VoidCallback transferEndCallback;                 // 20
  VoidCallback transfersRunningCallback;            // 21
  TransferResultCallback transferResultCallback;    // 22
  ProxyLookupCallback proxyLookupCallback;          // 23

 protected:
  // ---- the run skeleton ----
  // What differs in the texts of a derived run.
  struct JobRunTexts {
    std::wstring kind;  // "Upload", "Download": starts the run's log lines
    int jobKind = 0;    // 1 uploads, 0 download (MFT start message)
    // The failure line of the initial sessions.
    std::wstring createTransferThreadFailed = L"CreateTransferThread Failed\r\n";
  };
  // The common job body: banner, start callback, file-list thread, first
  // file, settings, handshake, MFT start, workers, wait, end state,
  // end-of-job notice, stop and join. The hooks below supply the derived
  // steps. Every exit stops and joins the file-list thread first.
  void RunJob(bool continued, bool notifyEnd, const JobRunTexts& texts);

  // Hooks of RunJob, called with runLock held unless said otherwise.
  // Whether the job holds what its run needs before it starts (default:
  // true). On false the run ends as when the start callback refuses.
  virtual bool CanStartRun() { return true; }
  // A step after the counts and before the file-list thread (default:
  // nothing). On false the run ends in error before any worker exists; the
  // hook logs its line and records its failure (RecordJobFailure).
  virtual bool BeforeFileInfoThread(TransferErrorInfo& /*error*/) { return true; }
  // Whether to wait for the first file (default: the list holds no record
  // and is not complete).
  virtual bool ShouldWaitForFirstFile();
  // Whether the run ends before the handshake (default: in error, stopped,
  // or the list is complete and empty). May fill error for a job error it
  // records itself.
  virtual bool EndsBeforeTransfer();
  // Sizes, session count, adapters and the settings lines.
  virtual void DecideJobSettings() {}
  // Keeps the settings a job decided (JobSettings::Decide) for the run and
  // its workers: the largest slice, the planned sessions, the adapters that
  // reach the first server, the per-session speed cap, and the settings
  // lines of the detail log. Job thread, before the workers start.
  void ApplyJobSettings(const JobSettings& settings);
  // The handshake request "getServerInfo" to the first transfer server
  // (true at once without one); on a public-key answer it stores the meta
  // key pair that later requests encrypt with. Fills error on failure.
  // Called without runLock (it may ask the owner's proxy look-up).
  virtual bool GetServerInfo(TransferErrorInfo& error);
  // A step after the MFT start (the uploads' verify key); on false the run
  // ends in error. The hook logs its own failure line. Called without
  // runLock, like the MFT start report before it.
  virtual bool AfterTransferStart(TransferErrorInfo& /*error*/) { return true; }
  // Creates and starts the workers; failures go through RecordStepFailure.
  virtual void StartJobWorkers(TransferErrorInfo& error);
  // The workers every job starts after its own: the status thread, the
  // schedule and the session manager.
  void StartStatusAndScheduleWorkers(TransferErrorInfo& error);
  // All workers run (called after runLock is released).
  virtual void OnWorkersRunning() {}
  // A derived end state checked after error and before complete; true when
  // it applies (the job then ends in error).
  virtual bool CheckFileListEndState() { return false; }
  // A listing that left out sources the service could not look at (out of
  // descriptors or memory, CFileInfoList::isListingFailed) ends the job in
  // error with the open-files failure, never as complete; true then.
  bool CheckListingFailure();
  // Joins the workers (a download adds its own).
  virtual void JoinJobThreads() { JoinWorkerThreads(); }

  // Records a failed start-up step: logs line, fills error ("Runtime", the
  // code, message and step, retry not allowed), keeps a copy through
  // SetError and reports it to the owner once runLock is released. Nothing
  // is recorded for a job already stopped or failed (the step refused to
  // start; the job's first cause stands).
  void RecordStepFailure(TransferErrorInfo& error, const std::wstring& line, int32_t code,
                         const std::wstring& message, const std::wstring& step);
  // Makes the session of one index (throws boost::thread_resource_error
  // when its thread cannot start).
  using SessionFactory = std::function<boost::shared_ptr<CTransferBaseThread>(int32_t index)>;
  // The initial sessions, under the stop flag's shared lock and the session
  // lock: a session that cannot start is left out. Sets the session count;
  // true when at least one runs (false once stopped).
  bool CreateSessionThreads(int count, const SessionFactory& make);
  // Sessions added while the job runs, each with one more schedule worker,
  // then the per-session speed cap again; false when stopped, when the job
  // runs as many as its options allow or when a session cannot start.
  bool AddSessionThreads(int count, const SessionFactory& make);
  // Of `count` sessions more, how many the options' "maxSessionCount"
  // still allows (sessionLock held); all of them without a bound.
  int SessionsAllowed(int count) const;
  // The options' per-session speed cap: "limitRate" KiB/s shared by the
  // sessions (the whole rate for fewer than one).
  void UpdateSessionLimitRate(int32_t sessions);
  // Keeps a copy of a job failure through SetError and reports it to the
  // owner once runLock is released.
  void RecordJobFailure(const TransferErrorInfo& error);
  // Stops and joins the file-list thread (idempotent).
  void StopFileInfoThread();
  // Ends every decision wait for good (the job is ending).
  void EndDecisionWaits();

  // The texts of the current run, and the number of sessions its settings
  // chose (DecideJobSettings sets it; slot CreateTransferThread gets it).
  // Job thread only.
  JobRunTexts runTexts;
  int32_t plannedSessionCount = 1;

  // Fixed at construction.
  const boost::shared_ptr<CPropertyDataBase> options;
  const boost::shared_ptr<CFileInfoList> fileInfoList;
  const boost::shared_ptr<CAdditionFileInfoQueue> additionQueue;  // may be empty
  const boost::shared_ptr<CStringTable> messageTable;
  const boost::shared_ptr<CVeloTransferLog> transferLog;
  const CJobLog jobLog;  // writes to transferLog
  // Set by Stop and by the first error (SetError); never reset.
  CJobStopEvent stopEvent;
  // Written once by ApplyJobSettings before any worker runs.
  JobSettings jobSettings;
  // From the options at construction; a derived constructor may replace
  // it. Changed only before the sessions exist.
  AdapterAddressSet adapterAddresses;
  CMFTReporter mftReporter;
  CTransferProgress progress;
  CTransferCompletedQueue completedQueue;  // locks itself
  std::atomic<uint64_t> finishedFilePosts{0};
  CTransferItemQueue transferItemQueue;    // locks itself

  boost::mutex jobThreadLock;
  boost::shared_ptr<boost::thread> jobThread;  // jobThreadLock

  // Held by the run from its start until the workers run (or it gives up),
  // except around the handshake and the MFT start report.
  boost::mutex runLock;
  mutable boost::shared_mutex stopLock;
  bool stopFlag = false;  // stopLock
  // stopFlag and errorFlag as read by IsCancel and IsError: sessions ask
  // for every chunk they receive, and a shared lock per chunk made the
  // sessions of a fast download wait on each other. Each is set last, still
  // under its lock, so whoever reads it set finds the step that set it done.
  // errorBegun is set with errorFlag: a reader that finds it set but not
  // errorSeen waits for the error's step under the lock, as every reader
  // did (the step posts the job's end, and whoever takes that post must
  // read the error).
  std::atomic<bool> stopSeen{false};
  std::atomic<bool> errorBegun{false};
  std::atomic<bool> errorSeen{false};
  mutable boost::mutex pauseLock;
  bool pauseFlag = false;  // pauseLock
  mutable boost::shared_mutex errorLock;
  bool errorFlag = false;         // errorLock
  TransferErrorInfo errorRecord;  // errorLock

  boost::mutex threadListLock;
  boost::shared_ptr<CScheduleBaseThread> scheduleThread;        // threadListLock
  boost::shared_ptr<CCreateFileInfoBaseThread> fileInfoThread;  // threadListLock

  boost::mutex sessionLock;
  std::vector<boost::shared_ptr<CTransferBaseThread>> transferThreads;  // sessionLock
  std::atomic<int32_t> sessionCount{0};  // changed under sessionLock, read anywhere

  // Created and joined on the job thread only.
  boost::shared_ptr<CTransferStatusThread> statusThread;
  boost::shared_ptr<CSessionManagerThread> sessionManager;

  // Set once StopTransferThreads has queued the workers' end items; an
  // error after that queues them again after emptying the queues.
  std::atomic<bool> workersStopping{false};
  // ReleaseRun let go of the run's workers (the owner's thread, after the
  // run): the destructor has nothing left to stop.
  std::atomic<bool> released{false};
  std::atomic<uint64_t> maxSliceSize{1048576};
  std::atomic<int32_t> completedFileCount{0};
  std::atomic<int32_t> activeTransferCount{0};
  std::atomic<int32_t> scheduledSliceCount{0};
  std::atomic<int32_t> totalFileCount{0};
  std::atomic<int32_t> runCountedFileCount{0};

 private:
  void Init(int mftReportEnabled);
  void ClearCallbacks();
  // The state the first-file wait ends on, read with fileInfoLock held.
  bool FirstFileWaitOverLocked() const;
  // Reports the start-up failures recorded under runLock (no lock held).
  void ReportPendingFailures();
  // The decision wait: after the handler answered false, waits until a
  // decision newer than decisionSeen, or the end of the waits.
  void WaitForDecision(uint64_t decisionSeen);
  uint64_t CurrentDecision();
  // Ends the run's early exits: stops and joins the file-list thread, logs
  // the end line.
  void EndEarly(const JobRunTexts& texts);
  // The steps of RunJob. OpenRun: the start lines and the start check,
  // false when the run ended there. PrepareRun (runLock held): a cancel
  // before the start, the counts and the file-list thread; false when the
  // run ended (runLock then let go). TransferRun (runLock held, let go
  // inside): settings, handshake, start report, workers and the wait for
  // the end (waitCompleted: the workers finished); false when the run
  // ended there. ReportRunEnd: the end's status text, its report and
  // callbacks.
  bool OpenRun(const JobRunTexts& texts);
  bool PrepareRun(boost::unique_lock<boost::mutex>& run, const JobRunTexts& texts, TransferErrorInfo& error);
  bool TransferRun(boost::unique_lock<boost::mutex>& run, bool continued, bool notifyEnd, const JobRunTexts& texts,
                   TransferErrorInfo& error, bool& waitCompleted);
  std::wstring ReportRunEnd(bool notifyEnd, const JobRunTexts& texts);

  boost::mutex fileInfoLock;
  boost::condition_variable fileInfoCondition;  // waited on with fileInfoLock
  uint64_t fileInfoNotices = 0;                 // fileInfoLock
  bool fileInfoWaitEnded = false;               // fileInfoLock; stop or error

  boost::mutex decisionLock;
  boost::condition_variable decisionCondition;  // waited on with decisionLock
  uint64_t decisions = 0;                       // decisionLock; SetErrorStop calls
  bool decisionWaitsEnded = false;              // decisionLock
  mutable boost::mutex errorStopLock;
  bool goOnAfterError = false;  // errorStopLock; the owner's last decision
  mutable boost::mutex transferFailLock;
  bool transferFail = false;  // transferFailLock

  // Start-up failures waiting to be reported (job thread only).
  std::vector<TransferErrorInfo> pendingFailures;
};
