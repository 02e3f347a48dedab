#pragma once
// CActivateDownloadTransferThread: one download job started by a remote
// command or handed back by the retry scheduler. The activation manager
// creates it with the request, starts it, stops it (pause or cancel), asks
// it for its state and finally releases it. Its worker (Entry) checks the
// download folder (a folder the service cannot use, or one on the user's
// network drive, goes to the user's tray program), opens the transfer's
// state files, builds the file list, then creates the download job manager
// with this object's handlers as its callbacks and joins it. Every end but
// a pause asks the manager to erase the job; a pause keeps it, with its
// request stored as isStopRetry, for a resume.
//
// Ownership: the activation manager's registry holds the thread (shared);
// the thread owns its worker (joined by the destructor unless it is the
// worker itself that releases the last reference), the job options, the
// file list and the job manager. The request is shared with the activation
// manager and the retry scheduler. The manager's callbacks hold the plain
// `this`: Entry joins the manager before it returns, and the destructor
// stops a running manager and joins the worker before members go.
//
// Threads: the activation manager's thread (construction, Start,
// StopTransfer, the accessors, destruction); the worker (Entry and what it
// calls); the manager's threads (the callbacks); the tray-watch thread.
// The request's fields are written by the worker while it runs and by the
// activation manager only while no worker runs.
//
// Locks, each guarding the fields listed after it; in the order they nest:
// stopLock (held for the whole of StopTransfer, including its calls to the
// manager, the tray and the MFT manager) -> managerLock -> runningLock.
// retryLock, socketErrorLock and trayWatchLock are leaves. No lock is held
// while the manager is joined; it is started under stopLock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "common/JsonValue.h"
#include "transfer/job/JobResourcePlan.h"

class CAdditionFileInfoQueue;
class CDownloadFileInfo;
class CFileInfo;
class CFileInfoList;
class CFileSlice;
class CMFTTransferInfo;
class CPropertyDataBase;
class CTransferBaseInfo;
class CTransferDownloadInfo;
class CTransferFileInfo;
class CTransferManagerBaseThread;
class CVeloTransferLog;
class TransferErrorInfo;

class CActivateDownloadTransferThread {
 public:
  // Keeps the request, makes the insert id, the job options (defaults, then
  // "property.conf") and the job log. Starts nothing.
  explicit CActivateDownloadTransferThread(boost::shared_ptr<CTransferBaseInfo> info);
  // Lets the transfer's MFT messages go, ends the tray watch, stops a
  // running manager, joins the worker (unless called on it) and closes the
  // transfer's download state connections (the files stay).
  virtual ~CActivateDownloadTransferThread();
  CActivateDownloadTransferThread(const CActivateDownloadTransferThread&) = delete;
  CActivateDownloadTransferThread& operator=(const CActivateDownloadTransferThread&) = delete;

  // Joins an ended earlier worker, ResetTransfer, then starts the worker on
  // Entry; false, with no worker, when its thread cannot be created or when
  // a page's job cannot have what its run may hold (RunCost) within its
  // account's share of the service (CJobResourcePlan). The share is given
  // back, and the job log's files closed, when the worker ends.
  bool Start();
  // Joins the worker when the job runs and the worker is joinable (never
  // from the worker).
  void WaitForExit();
  void SetRunning(bool value);
  bool IsRunning() const;
  bool IsStopRequested() const;
  bool IsPauseRequested() const;
  // The request's userName; empty without a request.
  std::wstring GetUserName() const;
  // A pause (true) or cancel request: a running manager is stopped; a job
  // whose manager has ended and that is cancelled by command reports the
  // cancel to the MFT server and asks for its erase; a job handed to the
  // tray has the pause or cancel sent to the tray. The transfer's MFT
  // sender may then finish.
  void StopTransfer(bool pause, bool terminateByCommand);

  // Store writes; with the request's useDb off they do nothing.
  void SaveTransferInfo();
  // Queues one MFT message of the job (registering the transfer's sender
  // when none runs); true without storing when useDb is off.
  bool SendMFTInfo(boost::shared_ptr<CMFTTransferInfo> message);
  // Queues the MFT status "transferCancel" of this download.
  void SendMFTCancelStatus();
  // With true: sets the flag and answers true only when it was clear; with
  // false: clears it and answers false.
  bool SetSocketErrorRetrying(bool on);

  std::string GetTransferId() const { return transferId; }
  boost::shared_ptr<CTransferBaseInfo> GetTransferInfo() const { return transferInfo; }
  boost::shared_ptr<CVeloTransferLog> GetTransferLog() const { return transferLog; }
  boost::shared_ptr<CPropertyDataBase> GetPropertyData() const { return propertyData; }
  boost::shared_ptr<CFileInfoList> GetFileInfoList() const { return fileInfoList; }
  // The manager of the current or last run; empty before the first.
  boost::shared_ptr<CTransferManagerBaseThread> GetManager() const;
  std::string GetInsertId() const { return insertId; }
  bool IsHandedToTray() const { return handedToTray; }
  // The activation manager marks a job whose tray reported an error.
  void SetTerminated(bool value) { terminated = value; }

  // ---- virtual operations, in slot order ----
  // 1: the file list's change notice of a source file; a download answers
  // false and changes nothing.
  virtual bool CheckModifiedFile(const std::wstring& url, const std::wstring& path, const std::wstring& name,
                                 const std::wstring& folder, uint64_t size, int64_t time, bool isFolder,
                                 std::wstring& integrity);
  // 2: hands the request to the retry scheduler.
  virtual void AddRetryTransfer();
  // 3: asks the activation manager to drop this job (queued, never waits).
  virtual void EraseTransferThread();
  // 4: rebuilds the options and clears the run's flags and counters (the
  // terminate-by-command flag stays).
  virtual void ResetTransfer();
  // 5: the file list's added-file notice: true when the file resumes from
  // its stored state, false when it was stored as new.
  virtual bool LoadTransferFileInfo(boost::shared_ptr<CFileInfo> file);
  // 6: true when the download must go to the user's tray program.
  virtual bool CheckDownloadPath();
  // 7..11: the job options from the request.
  virtual void MakePropertyData();
  virtual void AddCustomHeaders();
  virtual void AddPostData();
  virtual void AddCustomParams();
  virtual void AddWhiteList();
  // 12: the job's file list; false when the request's files cannot be
  // listed (not an array, or a date folder that is no plain folder name).
  // A document-server (ECM) download starts with an empty list whose
  // download folder is set: its "files" name server folders, which its
  // manager lists (EcmFolderQueue).
  virtual bool ParseFileList();
  // 13: creates, wires, starts and joins the manager: the document
  // server's (ECM) download manager for an ECM download, else the plain
  // one.
  virtual void ExecuteTransferThread();
  // 14: the worker's body.
  virtual void Entry();
  // What one run may hold of the service's descriptors and threads, for a
  // job whose run is planned (a page's); nothing for the service's own
  // jobs. Read by Start after ResetTransfer.
  virtual std::optional<CJobResourcePlan::Cost> RunCost() const { return std::nullopt; }
  // 15..18: the callback posts of the job's start and end.
  virtual bool CallbackTransferStart();
  virtual void CallbackTransferCompleted(boost::shared_ptr<CFileInfoList> list);
  virtual void CallbackTransferCancel(boost::shared_ptr<CFileInfoList> list);
  virtual void CallbackTransferError(boost::shared_ptr<CFileInfoList> list);
  // 19: a file completed.
  virtual void FinishDownloadFile(boost::shared_ptr<CTransferFileInfo> file);
  // 20: the manager's error report: decides whether the failed request is
  // retried. Always true.
  virtual bool OnSocketError(TransferErrorInfo& error);
  // 21, 22: the job's result texts.
  virtual std::wstring MakeFileResult();
  virtual std::wstring MakeTransferResult(const std::wstring& type, boost::shared_ptr<CFileInfoList> list,
                                          bool includeFiles);
  // 23: a target that exists already or a partial file to take over.
  virtual bool ResolveDuplicateFile(boost::shared_ptr<CFileInfoList> list, boost::shared_ptr<CTransferFileInfo> file,
                                    int& resume, int& cancelAll);
  // A name for the file in the folder that no file there has: the name
  // itself, else "base(n).ext" for n = 1, 2, ... (split at the last dot); a
  // name whose sampled partial file "<path>.vtx<r>" exists counts as taken.
  // A name that cannot be tested is taken as it is.
  static std::wstring MakeNumberedFileName(const std::wstring& folder, const std::wstring& name);
  // The same, where a name whose file `isOwn` says is this file's own (the
  // empty final-name file of an earlier run whose record was lost) counts
  // as free.
  static std::wstring MakeNumberedFileName(const std::wstring& folder, const std::wstring& name,
                                           const std::function<bool(const std::wstring& path)>& isOwn);
  // A partial-file name "<name>.vtx<r>" (r in 0..999) free in the folder;
  // each number is tried at most once, in an order of this call's own.
  // Empty when all 1000 are taken.
  static std::wstring MakeTemporaryFileName(const std::wstring& folder, const std::wstring& name);
  // 24: the proxies the user's tray program names for the URL.
  virtual std::vector<std::wstring> GetProxyUrlList(const std::wstring& url);
  // 25: queues this download's cancel with the activation manager.
  virtual void CancelTransfer();
  // 26..28: the file-status, file-progress and slice-transferred notices.
  virtual bool SaveTransferFileInfo(boost::shared_ptr<CFileInfo> file);
  virtual bool SaveTransferFileSlices(boost::shared_ptr<CFileInfo> file);
  virtual bool SaveTransferFileSlice(boost::shared_ptr<CFileInfo> file, boost::shared_ptr<CFileSlice> slice);
  // 29: marks the job terminated and asks for its erase, which then hands
  // the request to the retry scheduler.
  virtual void Terminate();

  // ---- further operations ----
  // The callback address: the request's callbackURL, made absolute against
  // the configured destCallbackUrl when it is relative.
  std::wstring GetCallbackUrl() const;
  // The size the server announces for the URL ("Content-Length" of a HEAD
  // answer); 0 when it cannot be read.
  uint64_t GetFileSizeFromUrl(const std::wstring& url);
  // The stored slice of the file at the offset (an earlier transfer's when
  // the file continues one); empty when none or with useDb off.
  boost::shared_ptr<CFileSlice> LoadStoredFileSlice(boost::shared_ptr<CTransferFileInfo> file, uint64_t offset);
  // Deletes the stored slices of the file (before they are cut again).
  bool DeleteStoredFileSlices(const std::string& uniqueId);
  // The manager's end-of-run notice.
  void OnTransferEnd();
  int GetStoredFileCount();
  // The stored rows of this run's files from offset, at most count of them.
  virtual std::vector<boost::shared_ptr<CTransferFileInfo>> GetStoredFilePage(int offset, int count);
  // Deletes the transfer's state files and request rows (useDb only).
  void RemoveTransferRecords();
  // The tray watch of a job handed to the tray: ends the job when the
  // user's tray process is gone.
  bool StartTrayWatch();
  void StopTrayWatch();
  // The remote command that adds files to this download: a job handed to
  // the tray passes the parameter text on to it; otherwise virtual files are
  // stored (listed complete, never downloaded), other elements go to the
  // manager, and isFinish marks the list complete in the manager and the
  // store. False without a manager.
  bool AddDownloadFiles(const WJsonValue& fileInfoList, bool isFinish, const std::wstring& parameterText);

  // Set by Terminate, by the transfer-error callback and by the activation
  // manager; read by the activation manager when it erases the job.
  std::atomic<bool> terminated{false};

 protected:
  // The destructor's first steps, once: lets the MFT messages go, ends the
  // tray watch, stops a running manager and joins the worker and the watch.
  // A derived class whose handlers the manager calls runs it first in its
  // own destructor, so no handler runs while the object is taken apart.
  void EndRun();
  // The service log line of the worker (debug level, time stamp).
  void LogEntry(const std::wstring& text);
  // The date folder the request's target-submode asks for today (local
  // time); empty for another mode.
  std::wstring DateFolderName() const;
  // The request is a page's download from the document server (ECM).
  bool IsEcmDownload() const;
  // One record per server folder the ECM request's "files" name, for its
  // manager's file-list thread, which lists them into the list's download
  // folder. Made anew for every run: the thread empties it, and a run that
  // lists a folder again adds only the documents not in the list yet.
  boost::shared_ptr<CAdditionFileInfoQueue> EcmFolderQueue() const;
  void RunTrayWatch();
  std::chrono::steady_clock::time_point MonotonicNow() const;
  // A file for which no partial-file name is free: marked in error with a
  // file-access record and a job-log line; false (the file is skipped).
  bool RefuseWithoutTemporaryName(CDownloadFileInfo& file, const std::wstring& folder, const std::wstring& name);
  // Whether `path` is an empty final-name file an earlier run of this
  // transfer made for the file and that no other file of this run took over
  // (CDownloadFileInfo::IsOwnPlaceholder); *partialName receives the
  // partial file it names.
  bool IsUnclaimedOwnPlaceholder(const CDownloadFileInfo& file, const std::wstring& path, std::wstring* partialName);
  // The callback post of one event: the document of MakeTransferResult sent
  // to GetCallbackUrl (nothing for an empty one), each attempt logged in the
  // job's transfer log under the label.
  void PostCallback(const std::wstring& label, const std::wstring& status, const boost::shared_ptr<CFileInfoList>& list,
                    bool listFiles);
  // Writes whatever rows of the job are still on their way to the store; a
  // job that writes them in the background (the tray's) waits here for them.
  // Called before the rows are read, replaced or removed, and at the end of
  // the manager's run. The service's own job writes its rows at once.
  virtual void FlushStoreWrites() {}
  // The job's files, from the store when it keeps them, else from the list.
  void WalkFiles(const boost::shared_ptr<CFileInfoList>& list,
                 const std::function<void(const CTransferFileInfo&)>& visit);

  // Fixed at construction.
  const boost::shared_ptr<CTransferBaseInfo> transferInfo;
  // The same request as a download request; empty for another class.
  const boost::shared_ptr<CTransferDownloadInfo> downloadInfo;
  const std::string transferId;
  const std::string insertId;
  boost::shared_ptr<CVeloTransferLog> transferLog;

  // The run's own state: written by Start/ResetTransfer (no worker runs)
  // and by the worker; read by the manager's threads while it runs.
  boost::shared_ptr<CPropertyDataBase> propertyData;
  boost::shared_ptr<CFileInfoList> fileInfoList;

  // The download was handed to the tray program (written by Entry).
  std::atomic<bool> handedToTray{false};
  // The clock of the date folder; empty reads the system's. Set before
  // Start.
  std::function<std::time_t()> clock;
  // The clock that spaces socket errors; empty reads steady_clock. Set
  // before Start.
  std::function<std::chrono::steady_clock::time_point()> monotonicClock;
  // For tests: the manager the handlers report to, in place of a run's.
  void SetManager(boost::shared_ptr<CTransferManagerBaseThread> value);

 private:
  boost::thread workerThread;  // activation manager's thread and the destructor
  std::atomic<bool> runEnded{false};

  mutable boost::mutex stopLock;
  bool stopRequested = false;
  bool pauseRequested = false;
  bool terminateByCommand = false;

  mutable boost::mutex managerLock;
  boost::shared_ptr<CTransferManagerBaseThread> manager;

  mutable boost::mutex runningLock;
  bool running = false;
  // The run's hold on the service (a page's job); taken by Start, dropped
  // when the worker ends.
  std::shared_ptr<CJobResourcePlan::Ticket> runTicket;  // runningLock

  boost::mutex retryLock;
  bool socketErrorRetrying = false;

  boost::mutex socketErrorLock;
  int32_t socketErrorCount = 0;                 // socketErrorLock
  std::optional<std::chrono::steady_clock::time_point> lastSocketErrorTime;  // socketErrorLock; none at first

  // Per file (uniqueId), the partial file whose resume records of other
  // files this run has cleared while the partial file was open: no other
  // transfer takes the name of a partial file that exists, so no new record
  // of another file can name it afterwards, and the search of the resume
  // records is not repeated at every file row of the run.
  boost::mutex resumeClearedLock;
  std::map<std::string, std::wstring> resumeCleared;  // resumeClearedLock

  // The final targets the files of this run were given by the duplicate
  // question: an earlier run's own final-name file is taken over by one
  // file only, even when the request names two files alike.
  boost::mutex claimedTargetsLock;
  std::set<std::wstring> claimedTargets;  // claimedTargetsLock

  boost::mutex trayWatchLock;
  boost::condition_variable trayWatchWake;  // waited on with trayWatchLock
  bool trayWatchStop = false;               // trayWatchLock
  boost::shared_ptr<boost::thread> trayWatchThread;  // trayWatchLock
};
