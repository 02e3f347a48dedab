#pragma once
// CActivateTransferThread: runs one upload job started by a remote command
// or by the retry scheduler. The activation manager creates it from the
// parsed request, starts it, and later pauses, cancels or erases it. Its
// worker (Entry) builds the job's options and file list, opens the job's
// per-transfer stores, creates the upload job manager with this thread's
// handlers as its callbacks, runs it to its end and then asks the manager
// to erase the thread, or keeps it for a resume after a pause.
//
// Ownership: the manager's registry holds the thread (shared); the thread
// owns its worker and joins it before it goes. The request, options, file
// list, addition queue, job manager and log are shared with the job's
// threads and the activation manager. The transfer state store is held
// from construction, so that a service stop that releases the process-wide
// store still lets a finishing job write its rows.
//
// Threads: Entry runs on the worker; the job manager's callbacks on the
// manager's threads; Start, StopTransfer, CancelTransfer and Terminate on
// the activation manager's thread. The request's fields are written by the
// worker (while it runs) and by the activation manager only while no
// worker runs (Start joins an ended worker before the next begins).
//
// Locks, each guarding the fields listed after it in the class; in the
// order they nest: stopLock (held for the whole of StopTransfer) ->
// managerLock -> runningLock. socketErrorLock and socketErrorTimeLock are
// leaves. No lock is held while the job manager is started or joined.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "common/JsonValue.h"
#include "platform/FileAccount.h"
#include "transfer/job/JobResourcePlan.h"

class CAdditionFileInfoQueue;
class CFileInfo;
class CFileInfoList;
class CFileSlice;
class CMFTTransferInfo;
class CPropertyDataBase;
class CTransferFileInfo;
class CTransferInfo;
class CTransferInfoDBManager;
class CTransferManagerBaseThread;
class CVeloTransferLog;
class TransferErrorInfo;

class CActivateTransferThread {
 public:
  // Keeps the request, makes the job's options from "property.conf" and
  // the job's log; a new insertId tags the file rows this object stores.
  explicit CActivateTransferThread(boost::shared_ptr<CTransferInfo> info);
  // Lets the transfer's MFT messages go, stops a running job, joins the
  // worker and closes the transfer's per-transfer stores.
  virtual ~CActivateTransferThread();
  CActivateTransferThread(const CActivateTransferThread&) = delete;
  CActivateTransferThread& operator=(const CActivateTransferThread&) = delete;

  // Joins an ended earlier worker, resets the run (ResetTransfer) and
  // starts the worker on Entry; false when its thread cannot be created,
  // or when a job of a page cannot have what its run may hold (RunCost)
  // within its account's share of the service (CJobResourcePlan). The
  // share is given back when the worker ends.
  bool Start();
  // Records a stop request (pause true: pause, false: cancel) and stops a
  // running job's manager; a job that has a manager but no longer runs
  // reports the cancel to the MFT server and asks for its erase.
  void StopTransfer(bool pause);
  bool IsRunning() const;
  void SetRunning(bool value);
  bool IsStopRequested() const;
  bool IsPauseRequested() const;
  // With true: sets the flag and answers true only when it was clear; with
  // false: clears it and answers false.
  bool SetSocketErrorRetrying(bool value);
  // Joins the worker when it runs and is joinable (never from the worker).
  void WaitForExit();

  std::string GetTransferId() const;
  boost::shared_ptr<CTransferInfo> GetTransferInfo() const { return transferInfo; }
  boost::shared_ptr<CVeloTransferLog> GetTransferLog() const { return transferLog; }
  boost::shared_ptr<CPropertyDataBase> GetPropertyData() const { return propertyData; }
  // The job manager of the current or last run; empty before the first.
  boost::shared_ptr<CTransferManagerBaseThread> GetManager() const;
  int GetSocketErrorCount() const { return socketErrorCount; }
  // The archive of a compressed job; empty before it is packed and after a
  // failed packing.
  std::wstring GetArchivePath() const { return archivePath; }

  // Store writes of a persistent request ("useDb"); without it they store
  // nothing and answer false, 0 or empty.
  void SaveTransferInfo();
  bool SendMFTInfo(boost::shared_ptr<CMFTTransferInfo> message);
  std::vector<boost::shared_ptr<CTransferFileInfo>> LoadStoredFilePage(int limit, int offset);
  int GetStoredFileCount();
  void RemoveTransferState();
  boost::shared_ptr<CFileSlice> LoadStoredSlice(boost::shared_ptr<CTransferFileInfo> file, uint64_t startOffset);
  bool SaveRelayFileSlice(boost::shared_ptr<CTransferFileInfo> file, boost::shared_ptr<CFileSlice> slice);
  // Queues an MFT status message "transferCancel" of the transfer.
  void SendMFTCancelStatus();
  // The relay transfer's slices are final (the tray program reported the
  // transfer complete, or the job completed): the relay-slice notifier's
  // row is marked finished and its sender told.
  void FinishRelayFileSlice();
  // The URL the callback notices go to: the request's callbackURL, joined
  // to host.conf's origCallbackUrl when it names no http(s) scheme; empty
  // when there is none.
  std::wstring GetCallbackUrl();
  // The progress document to the response server (the manager's
  // CheckTimeout handler); nothing without a response server.
  void SendTransferStatus();

  // A folder of the request as it is listed: the highest folder becomes
  // the schedule's base folder, and a real-time schedule's registry gets
  // the folder's row, so that a file new in it counts as new.
  void NoteListedFolder(const std::wstring& path);
  // A file of the request as it is listed: its folder may be the base.
  void NoteListedFile(const std::wstring& path);
  // A file or empty folder that the walk below a listed folder of a
  // real-time schedule found: every folder between the listed one and it
  // gets its row in the schedule's registry.
  void NoteWalkedFolders(const std::wstring& path);
  // Whose rights the request's files and folders are looked at, walked and
  // read with (the request's requester), as the records made of them carry
  // it: null for the service's own.
  const std::shared_ptr<const velo::platform::FileAccount>& RequesterRef() const { return requesterRef; }
  velo::platform::FileAccount Requester() const;
  // A completed request of a real-time schedule: the schedule is stored
  // with its base folder and its watcher started.
  void StartRequestSchedule();
  // Opens the registry of the request's schedule with the requester's
  // rights. A scheduleId that names another account's schedule or file
  // registry is not the request's (nor one whose registry cannot be
  // opened): it is dropped, so the job neither reads nor writes that
  // registry and stores no schedule under the id.
  void OpenRequestSchedule();

  // Virtual operations.
  virtual bool CheckModifiedFile(const std::wstring& url, const std::wstring& path, const std::wstring& name,
                                 const std::wstring& folder, uint64_t size, int64_t time, bool isFolder,
                                 std::wstring& integrity);
  // Hands the request to the retry scheduler.
  virtual void AddRetryTransfer();
  // Asks the activation manager to drop this thread (queued; never waits).
  virtual void EraseTransferThread();
  // Builds fileInfoList and additionQueue from the request's files; finish
  // queues the end marker. False without a transfer server or for files
  // that are not an array.
  virtual bool ParseFileList(const WJsonValue& files, bool finish);
  // Rebuilds the options and clears the run state.
  virtual void ResetTransfer();
  // Restores a retried job's stored file state, else stores the file's row;
  // true when the stored state was restored.
  virtual bool LoadTransferFileInfo(boost::shared_ptr<CFileInfo> file);
  // Whether a source can be reached only through the tray program.
  virtual bool CheckSourceFiles();
  // What one run may hold of the service's descriptors and threads, for a
  // job whose run is planned (a page's); nothing for the service's own
  // jobs, which its reserve carries. Read by Start after ResetTransfer.
  virtual std::optional<CJobResourcePlan::Cost> RunCost() const { return std::nullopt; }
  virtual void MakePropertyData();
  virtual void AddCustomHeaders();
  virtual void AddPostData();
  virtual void AddCustomValues();
  virtual void AddWhiteList();
  // Creates, hooks up, runs and joins the job manager.
  virtual void ExecuteTransferThread();
  virtual void Entry();
  // Posts the uploaded files to the relay receiver ("fileListUrl"), up to
  // five attempts; `text` receives the list posted. True when delivered or
  // when there is nothing to send (no URL, or a new-relay transfer).
  virtual bool SendDownloadFileList(const boost::shared_ptr<CFileInfoList>& list, std::wstring& text);
  // The manager's callbacks of the job's start and ends: each posts its
  // notice to the callback URL (five attempts, logged in the job's log,
  // never changing the job) and does the housekeeping of its outcome.
  virtual bool CallbackTransferStart();
  virtual void CallbackTransferCompleted(boost::shared_ptr<CFileInfoList> list);
  virtual void CallbackTransferCancel(boost::shared_ptr<CFileInfoList> list);
  virtual void CallbackTransferError(boost::shared_ptr<CFileInfoList> list);
  // A finished file: recorded for the last-folder monitor and the
  // real-time schedule, and posted to the response server.
  virtual void SendFileTransferCompleted(boost::shared_ptr<CTransferFileInfo> file);
  // Announces the relay transfer to the relay receiver once; what cannot be
  // delivered is stored for the relay list manager.
  virtual void AddRelayFileList();
  // The manager's ErrorReport handler: true lets the job go on.
  virtual bool OnSocketError(TransferErrorInfo& error);
  virtual std::vector<std::wstring> GetProxyUrlList(const std::wstring& url);
  // Queues this upload's cancel with the activation manager. Called once
  // the job's end was reported: the cancel stops a job manager still
  // running and reports no cancel of its own.
  virtual void CancelTransfer();
  virtual bool SaveTransferFileInfo(boost::shared_ptr<CTransferFileInfo> file);
  virtual bool SaveTransferFileSlices(boost::shared_ptr<CTransferFileInfo> file);
  virtual bool SaveTransferFileSlice(boost::shared_ptr<CTransferFileInfo> file, boost::shared_ptr<CFileSlice> slice);
  // The body of a callback notice: the request's callbackRequestBody with
  // the result word, the transferId, the job's files when asked (and, for
  // "transferCompleted", its virtual files) and the request's custom values.
  virtual std::wstring MakeTransferResult(const std::wstring& type, const boost::shared_ptr<CFileInfoList>& list,
                                          bool includeFiles);
  // The per-file result list the job manager sends as _fileInfoList.
  virtual std::wstring MakeFileResult();
  // Visits the job's files page by page: the rows this run stored, else the
  // records of the list. Ends at the count or on a page that yields nothing.
  void WalkJobFiles(const boost::shared_ptr<CFileInfoList>& list,
                    const std::function<void(const CTransferFileInfo&)>& visit);
  // Marks the job terminated and asks for its erase, which then hands the
  // job to the retry scheduler.
  virtual void Terminate();

  // ---- the tray watcher (ActivateTransferThreadTray.cpp) ----
  // While the user's tray program runs this transfer, a watcher checks
  // once a second that a tray program of the request's user still runs,
  // and terminates the job when none does. True when the watcher runs
  // (already, or now); a second call starts no second watcher, and one
  // that ended is not started again. False when its thread cannot be made.
  bool StartTrayWatcher();
  // Ends the watcher's wait at once; the caller then joins it.
  void StopTrayWatcher();
  // The watcher's thread id; not-a-thread before the first start.
  boost::thread::id GetTrayWatcherId() const;

  // Set by Terminate and by the activation manager when the tray reports an
  // error; read by the erase.
  std::atomic<bool> terminated{false};
  // The tray program performs this transfer (written by Entry only).
  std::atomic<bool> trayTransfer{false};

 protected:
  // Fixed at construction.
  const boost::shared_ptr<CTransferInfo> transferInfo;
  const boost::shared_ptr<CTransferInfoDBManager> store;
  const std::string transferId;
  const std::string insertId;
  const std::shared_ptr<const velo::platform::FileAccount> requesterRef;
  boost::shared_ptr<CVeloTransferLog> transferLog;

  // The run's own state: written by Start/ResetTransfer (no worker runs)
  // and by the worker.
  std::wstring requestParams;
  boost::shared_ptr<CPropertyDataBase> propertyData;
  boost::shared_ptr<CFileInfoList> fileInfoList;
  boost::shared_ptr<CAdditionFileInfoQueue> additionQueue;
  std::wstring baseFolder;
  std::wstring archivePath;
  std::vector<int64_t> entrySizes;
  std::vector<int64_t> entryOffsets;
  int64_t archiveSize = 0;
  std::vector<std::wstring> entryPaths;
  std::vector<std::string> entryNames;

  // For a derived thread's own job set-up: stores the job as this run's
  // manager unless a stop was requested meanwhile (false: not stored, the
  // job is not to be started).
  bool InstallManager(const boost::shared_ptr<CTransferManagerBaseThread>& job);
  // Opens the transfer's two per-transfer stores for this run; false when
  // either could not be opened. CloseTransferStores closes the transfer's
  // two stores; CloseOwnTransferStores only what a run of this object
  // opened and has not closed, so that a run's end, or the object's release
  // after it, never closes the stores of another object's later run of the
  // same transferId.
  bool OpenTransferStores();
  void CloseTransferStores();
  void CloseOwnTransferStores();
  // Progress forgives earlier socket errors; under the lock that counts them.
  void ResetSocketErrorCount();
  // A source of the request's "files" that only the user's tray program
  // can read (a missing or unreadable path the tray sees) makes the tray
  // run the transfer: true at the first such path; false after the last
  // element, for "files" that are no array, or on a stop. A text element is
  // its path, an object's "filePath" is; any other element is asked of the
  // tray with an empty path, or skipped with skipOthers.
  bool FindTrayOnlySource(bool skipOthers);
  // The transfer handed to the user's tray program (its MFT sender made
  // first, for a persistent request that names an MFT server); true when
  // the tray took it.
  bool SendTransferToTray(int retryTransferCount);

  // Counts one socket error when the last counted one lies at least the
  // interval back (the first always counts); returns the count.
  int32_t CountSocketError(int32_t intervalSeconds);

  // Where and how the compressed list's archive is made.
  struct ArchiveForm {
    std::wstring folder;    // made 0700 when missing
    std::wstring fileName;  // the name the server sees
    // The folder holds this archive alone: its parent is made 0700 too, and
    // the folder goes with the archive (archiveFolder).
    bool ownFolder = false;
    // Each packed entry also gets its last-folder and send-relay rows.
    bool relayRows = true;
    // The archive's record takes the request's via address and
    // "createRootFolder"; without, none and false.
    bool viaAndRootFolder = true;
  };
  // The compressed list: every listed file and folder packed into one
  // archive, uploaded as one file. A run that finds the archive of an
  // earlier run sends that one again.
  bool PackFileList(const WJsonValue& files, const ArchiveForm& form);
  // The packed archive as the one file of the job's list.
  void AddArchiveToList(const ArchiveForm& form);
  // A resumed run sends the archive its first run packed, when it is still there.
  bool TakeUpPackedArchive(const ArchiveForm& form);
  // Packs the listed elements one by one into the archive and records each
  // entry in the job's stores (defined beside PackFileList).
  class ListPacker;
  // The archive's own folder, when the form gave it one; removed (when
  // empty) with the archive.
  std::wstring archiveFolder;

 private:
  // The options file read over the defaults.
  static boost::shared_ptr<CPropertyDataBase> LoadDefaultOptions();
  void LogEntry(const std::wstring& text);
  // The worker's body: Entry, then the run's share goes back.
  void RunWorker();
  // One callback notice: up to five posts of the body to GetCallbackUrl,
  // each logged in the job's log under the prefix.
  void PostCallbackNotice(const wchar_t* logPrefix, const std::wstring& body);
  // A relay list that could not be delivered, stored and handed to the
  // relay list manager, which sends it later.
  void KeepRelayFileList(const std::wstring& text);
  // Deletes the job's archives (a compressed job's upload files).
  void RemoveArchives(const boost::shared_ptr<CFileInfoList>& list);

  boost::thread workerThread;  // activation manager's thread and the destructor

  mutable boost::mutex stopLock;
  bool stopRequested = false;
  bool pauseRequested = false;
  bool cancelNotify = false;
  // The job ended and its end (complete, cancel or error) was reported:
  // the cancel request that follows only lets the thread go.
  bool endReported = false;

  mutable boost::mutex managerLock;
  boost::shared_ptr<CTransferManagerBaseThread> manager;

  mutable boost::mutex runningLock;
  bool running = false;
  // The run's hold on the service's descriptors and threads (a page's job);
  // taken by Start, dropped when the worker ends.
  std::shared_ptr<CJobResourcePlan::Ticket> runTicket;  // runningLock
  // A run of this object opened the per-transfer stores and has not closed
  // them.
  std::atomic<bool> storesOpen{false};

  boost::mutex socketErrorLock;
  bool socketErrorRetrying = false;

  void WatchTrayProcess();
  void JoinTrayWatcher();

  // The watcher waits on trayWatchCondition between its checks.
  boost::mutex trayWatchLock;
  boost::condition_variable trayWatchCondition;
  bool trayWatchStop = false;  // trayWatchLock
  mutable boost::mutex trayWatchThreadLock;
  boost::shared_ptr<boost::thread> trayWatchThread;  // trayWatchThreadLock; set once

  // The request's folders whose walks note their folders for a real-time
  // schedule (NoteListedFolder, read by the file-info thread's checks).
  boost::mutex scheduleFoldersLock;
  std::vector<std::wstring> scheduleFolders;  // scheduleFoldersLock

  boost::mutex socketErrorTimeLock;
  std::atomic<int32_t> socketErrorCount{0};                 // counted under socketErrorTimeLock
  boost::posix_time::ptime lastSocketErrorTime;             // socketErrorTimeLock; not-a-date-time at first
};
