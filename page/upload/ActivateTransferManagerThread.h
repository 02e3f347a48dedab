#pragma once
// CActivateTransferManagerThread: the one place where transfer jobs started,
// paused, resumed, cancelled or dropped from outside a job come together.
// Web pages, remote commands, the retry scheduler, the tray's result route,
// the service control and the job threads themselves queue requests; one
// thread takes them one at a time, creates the job thread of the right
// class, keeps it in a registry keyed by transferId and forwards pause,
// resume, cancel and erase to it. The page servers read the registry to
// answer state questions.
//
// Ownership: the process-wide pointer holds the manager from its first
// GetInstance for the rest of the process; it is also registered as the
// tray link's resume receiver, as the page downloads' activation and as the
// retry scheduler's receiver (all below this library, reaching it only
// through those interfaces). The registry holds the job threads; erasing an
// entry drops the thread, whose destructor joins its worker. The service
// joins `thread` after PushStopAll; the destructor ends and joins it too.
//
// Locks, in the order they nest: registryLock (exclusive while the loop
// handles one request; shared for look-ups) -> pageThreadLock (the page
// map's changes and the page look-ups) -> pageIdLock, downloadIdLock
// (leaves, taken inside the id-set operations). Job threads never take
// registryLock or pageThreadLock: they only queue requests and read the
// download ids, so the loop may join a job thread while holding both
// (stop-all does). claimLock serialises the pages' claims of transferIDs
// and their releases: taken first, by page requests and by the loop
// between two requests (never while handling one) and at the start, it
// nests pageThreadLock and pageIdLock and is never taken under
// registryLock. What goes when a job ends, from wherever it goes, only
// queues a release.
#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <boost/thread/thread.hpp>

#include "notify/RetryTransferReceiver.h"
#include "page/download/DownloadActivation.h"
#include "platform/FileAccount.h"
#include "transfer/model/BlockingQueue.h"
#include "tray/TrayLinkPeers.h"

class CActivateDownloadTransferThread;
class CActivateTransferThread;
class CTransferBaseInfo;
class CWebpageDownloadTransferThread;
class CWebpageTransferInfo;
class CWebpageUploadTransferThread;

// One queued request.
struct ActivateRequest {
  int type = 0;
  // The transfer the request is about; empty for stop-all.
  boost::shared_ptr<CTransferBaseInfo> info;
  // Cancel requests only.
  bool terminateByCommand = false;
  bool stopRetryTransfer = false;  // carried, not read by the loop
  // A page's pause or cancel: the account that asks; the job must be
  // its own (page_job_owner). Empty for the service's own requests.
  std::optional<velo::platform::FileAccount> asker;
};

class CActivateTransferManagerThread : public CTrayResumeReceiver,
                                       public CDownloadActivation,
                                       public CRetryTransferReceiver {
 public:
  // Request numbers; 4, 9, 13 and 17 are unused, and the loop drops any
  // number that is not handled.
  enum RequestType : int {
    kRequestUpload = 0,
    kRequestUploadPause = 1,
    kRequestUploadResume = 2,
    kRequestUploadCancel = 3,
    kRequestDownload = 5,
    kRequestDownloadPause = 6,
    kRequestDownloadResume = 7,
    kRequestDownloadCancel = 8,
    kRequestWebpageUpload = 10,
    kRequestWebpageUploadPause = 11,
    kRequestWebpageUploadCancel = 12,
    kRequestWebpageDownload = 14,
    kRequestWebpageDownloadPause = 15,
    kRequestWebpageDownloadCancel = 16,
    kRequestStopAll = 18,
    kRequestEraseTransferThread = 19,
    // Handled outside the registry lock: ReleasePageTransferId.
    kRequestReleasePageTransferId = 20,
  };

  // The process-wide manager, made on first use; its thread is started
  // whenever it is not running (the continue after a stop starts it again,
  // dropping what was queued behind the stop-all). Empty when the thread
  // cannot be created.
  static boost::shared_ptr<CActivateTransferManagerThread> GetInstance();
  // The manager when one was made, never making or starting one: for job
  // threads, which must not start the manager again after a stop.
  static boost::shared_ptr<CActivateTransferManagerThread> Current();

  CActivateTransferManagerThread() = default;
  ~CActivateTransferManagerThread() override;
  CActivateTransferManagerThread(const CActivateTransferManagerThread&) = delete;
  CActivateTransferManagerThread& operator=(const CActivateTransferManagerThread&) = delete;

  // ---- queueing (any thread; never waits for the handling) ----
  void PushUpload(const boost::shared_ptr<CTransferBaseInfo>& info) override;
  void PushUploadPause(const boost::shared_ptr<CTransferBaseInfo>& info);
  void PushUploadResume(const boost::shared_ptr<CTransferBaseInfo>& info);
  void PushUploadCancel(const boost::shared_ptr<CTransferBaseInfo>& info, bool terminateByCommand,
                        bool stopRetryTransfer);
  void PushDownload(const boost::shared_ptr<CTransferBaseInfo>& info) override;
  void PushDownloadPause(const boost::shared_ptr<CTransferBaseInfo>& info);
  void PushDownloadResume(const boost::shared_ptr<CTransferBaseInfo>& info);
  void PushDownloadCancel(const boost::shared_ptr<CTransferBaseInfo>& info, bool terminateByCommand,
                          bool stopRetryTransfer) override;
  // Also marks the transferId as a page start not yet handled.
  void PushWebpageUpload(const boost::shared_ptr<CTransferBaseInfo>& info);
  void PushWebpageUploadPause(const boost::shared_ptr<CTransferBaseInfo>& info);
  void PushWebpageUploadCancel(const boost::shared_ptr<CTransferBaseInfo>& info);
  // Also marks the transferId as a page start not yet handled.
  void PushWebpageDownload(const boost::shared_ptr<CTransferBaseInfo>& info);
  void PushWebpageDownloadPause(const boost::shared_ptr<CTransferBaseInfo>& info);
  void PushWebpageDownloadCancel(const boost::shared_ptr<CTransferBaseInfo>& info);
  // Stops every job thread, joins them and ends the loop; requests queued
  // behind it are never handled.
  void PushStopAll();
  void PushEraseTransferThread(const boost::shared_ptr<CTransferBaseInfo>& info) override;
  void PushRequest(ActivateRequest request);

  // Sets the stop flag: the loop returns before it takes the next request.
  virtual void SetStop();

  // ---- id sets (each under its own lock) ----
  // The queued page start's owner is its info's requester.
  void AddPageTransferId(const std::string& transferId,
                         const velo::platform::FileAccount& owner = velo::platform::FileAccount::Service());
  void RemovePageTransferId(const std::string& transferId);
  void AddDownloadTransferId(const std::string& transferId);
  void RemoveDownloadTransferId(const std::string& transferId);

  // ---- look-ups ----
  bool HasUploadThread(const std::string& transferId);
  bool HasDownloadThread(const std::string& transferId);
  bool HasWebpageUploadThread(const std::string& transferId);
  bool HasWebpageDownloadThread(const std::string& transferId);
  // The same look-ups for a page: only a job of the asking account counts
  // (page_job_owner); another account's answers as no job at all.
  bool HasWebpageUploadThread(const std::string& transferId, const velo::platform::FileAccount& asker);
  bool HasWebpageDownloadThread(const std::string& transferId, const velo::platform::FileAccount& asker);
  bool GetWebpageUploadState(const std::string& transferId, const velo::platform::FileAccount& asker,
                             std::wstring& stateText);
  bool GetWebpageDownloadState(const std::string& transferId, const velo::platform::FileAccount& asker,
                               std::wstring& stateText);
  // What one account's pages may have of page jobs (uploads, downloads, the
  // document server's) at once: running ones (queued, or with a worker or
  // the tray program's run under way) and all of them (with those paused
  // and those whose end its page has not read yet). A start past either
  // cannot run.
  static constexpr int kPageJobsRunningPerAccount = 64;
  static constexpr int kPageJobsPerAccount = 256;

  enum class PageClaim {
    kClaimed,  // the account holds the transferID and may start its job
    kTaken,    // another account's job, stored state, owner record or logs
               // hold it (page_job_owner::Claim)
    kBound,    // the account already has its page jobs' bound of running
               // jobs or of jobs in all, and this would be a new one
  };
  // Whether the account may start a page job under the transferID, which
  // it then holds: kTaken while a job of another account is registered or
  // queued under it, or its stored state, owner record or logs are another
  // account's (page_job_owner::Claim). A start for a transferID whose job
  // (or queued start) is already the account's adds no job and is never
  // refused for the bound.
  PageClaim ClaimPageTransferId(const std::string& transferId, const velo::platform::FileAccount& asker);
  // The transferID is held no longer once no page job of it is registered
  // or queued and nothing of its job remains: its owner record goes
  // (page_job_owner::Release). Serialised with the claims; takes
  // claimLock, so never called under a lock of the manager or by a job
  // thread the loop may be joining.
  void ReleasePageTransferId(const std::string& transferId);
  // The same, queued for the manager's thread: for whoever may hold a lock
  // of the manager or of a job when something of the job goes (a page
  // job taken out of the registry by a state answer or a tray's result,
  // the transfer store's notices, the log removal). The loop itself
  // releases after each page request it handled.
  void PushReleasePageTransferId(const std::string& transferId);
  // Every recorded transferID whose job left nothing is released: records
  // an earlier run of the service or an earlier version left behind.
  void ReleaseUnusedPageTransferIds();
  // The page upload's state answer. Without a registered thread: whether
  // its start is still queued, the text untouched. A final state answered
  // to a thread that already asked for its erase drops it.
  bool GetWebpageUploadState(const std::string& transferId, std::wstring& stateText);
  // The same for a page download.
  bool GetWebpageDownloadState(const std::string& transferId, std::wstring& stateText);
  // A later batch of the page upload's files; false without a thread.
  // Refused (false) for a batch of another account than the upload's: its
  // files would be read with the upload's rights.
  bool AddWebpageUploadFiles(const std::string& transferId, std::string filesJson,
                             const velo::platform::FileAccount& account);
  // A page start for the transferId is queued and not yet handled (of
  // the asker's, with one).
  bool HasPageTransferId(const std::string& transferId);
  bool HasPageTransferId(const std::string& transferId, const velo::platform::FileAccount* asker);
  // The other registered download transferIds in ascending order, each in
  // single quotes, separated by commas ('a','c'); empty when there is none.
  std::string GetDownloadTransferIds(const std::string& exceptId) override;
  // Hands the tray's resume-dialog answer to the page download thread of
  // the transferId; false when none is registered.
  bool SetResumeDialogResult(const std::string& transferId, const std::wstring& answer) override;
  // ---- results the tray program reports for transfers it runs ----
  // Kinds are transferInfoType's: 1 command upload, 2 command download, 3
  // page upload, 4 page download. Each acts only when a thread of that kind
  // is registered for the transferId and answers whether one is; `value`,
  // the tray's detail text, is not read. Completed: a command upload's
  // relay slices are final, a page thread's state is Complete. Cancel: a
  // page thread's state is Cancel. Error: a command thread is terminated
  // (its erase hands it to the retry scheduler), a page thread's state is
  // Error; either way the log uploader is woken.
  // `trayAccount` is the account of the tray that reports: a thread whose
  // job another account's tray runs is left alone, as an unregistered one.
  bool OnTrayResultCompleted(int kind, const std::string& transferId, const std::wstring& value,
                             const std::wstring& trayAccount);
  bool OnTrayResultCancel(int kind, const std::string& transferId, const std::wstring& value,
                          const std::wstring& trayAccount);
  bool OnTrayResultError(int kind, const std::string& transferId, const std::wstring& value,
                         const std::wstring& trayAccount);
  // The tray paused a command upload (1) or download (2): the thread no
  // longer runs. False for another kind or an unregistered transferId.
  bool OnTrayResultPause(int kind, const std::string& transferId, const std::wstring& trayAccount);
  // The account whose tray runs the job of the registered thread of the
  // kind and transferId (tray/TrayIdentity.h TrayAccountFor of the job's
  // user); nothing when none is registered.
  std::optional<std::wstring> TrayAccountOfJob(int kind, const std::string& transferId);

  // The registered thread of the transferId, or empty.
  boost::shared_ptr<CActivateTransferThread> FindUploadThread(const std::string& transferId);
  boost::shared_ptr<CActivateDownloadTransferThread> FindDownloadThread(const std::string& transferId);
  boost::shared_ptr<CWebpageDownloadTransferThread> FindWebpageDownloadThread(const std::string& transferId);
  boost::shared_ptr<CWebpageUploadTransferThread> FindWebpageUploadThread(const std::string& transferId);
  // The page downloads that are in a tray program's hands now.
  std::vector<boost::shared_ptr<CWebpageDownloadTransferThread>> TrayWebpageDownloads();

  // The manager's thread; the service joins it when it is joinable.
  boost::thread thread;

 private:
  void Entry();
  void Handle(const ActivateRequest& request);
  // A page's request reaches the registered page job it names only when
  // that job is the page account's; a start never takes over another
  // account's job (it was refused at its claim; this holds for every
  // start that gets here).
  bool AskerReaches(const ActivateRequest& request);
  void HandleUploadStart(const ActivateRequest& request);
  void HandleUploadResume(const ActivateRequest& request);
  void HandleUploadCancel(const ActivateRequest& request);
  void HandleDownloadStart(const ActivateRequest& request);
  void HandleDownloadResume(const ActivateRequest& request);
  void HandleDownloadCancel(const ActivateRequest& request);
  void HandleWebpageUploadStart(const ActivateRequest& request);
  void HandleWebpageUploadCancel(const ActivateRequest& request);
  // The erase request of a run a new start waits for: the run goes and the
  // waiting job starts in its place (pageThreadLock held). False when no
  // start waits.
  bool StartPendingWebpageUpload(const std::string& key);
  void HandleWebpageDownloadStart(const ActivateRequest& request);
  void HandleWebpageDownloadCancel(const ActivateRequest& request);
  void HandleStopAll();
  void HandleErase(const ActivateRequest& request);
  // The state answer of a page upload the tray program runs: the tray is
  // asked with no lock held, then the answer is applied under
  // pageThreadLock to the thread when it still holds the entry. A tray
  // that does not answer keeps a running thread and drops one that no
  // longer runs (false).
  // What a page upload's answered state entails (its transfer-log line,
  // the resume information of a Complete); true when a final state met
  // an erase already asked for, so the entry goes now.
  static bool ReportUploadState(CWebpageUploadTransferThread& thread, int state);
  bool AnswerTrayUploadState(const boost::shared_ptr<CWebpageUploadTransferThread>& thread,
                             const std::string& transferId, const velo::platform::FileAccount* asker,
                             std::wstring& stateText);
  // The state look-ups, for a page's asker or (without one) the service.
  bool UploadStateFor(const std::string& transferId, const velo::platform::FileAccount* asker,
                      std::wstring& stateText);
  bool DownloadStateFor(const std::string& transferId, const velo::platform::FileAccount* asker,
                        std::wstring& stateText);
  // The account's page jobs now (claimLock held): registered or queued in
  // all, and of them running; `held` tells whether one of them is the
  // transferId's.
  struct PageJobCount {
    int all = 0;
    int running = 0;
    bool held = false;
  };
  PageJobCount CountPageJobs(const std::string& transferId, const velo::platform::FileAccount& account);

  // What one tray result does to the thread of each kind; an empty step
  // does nothing.
  struct TrayResultSteps;
  // Runs the step of the kind on the registered thread (registryLock
  // shared, then pageThreadLock for the page kinds) when its job is one
  // the tray of `trayAccount` runs; true when it is.
  bool ApplyTrayResult(int kind, const std::string& transferId, const std::wstring& trayAccount,
                       const TrayResultSteps& steps);
  // Stores the thread under the key and starts it; a thread that cannot
  // start is erased again. True when it started.
  template <class Map, class Thread>
  static bool StartInMap(Map& map, const std::string& key, const boost::shared_ptr<Thread>& thread);

  CBlockingQueue<ActivateRequest> requests;
  // Written by the loop (stop-all) and SetStop, read by the loop; cleared
  // when GetInstance starts the thread again.
  std::atomic<bool> stopFlag{false};

  boost::shared_mutex registryLock;
  std::map<std::string, boost::shared_ptr<CActivateTransferThread>> uploadThreads;  // registryLock
  std::map<std::string, boost::shared_ptr<CActivateDownloadTransferThread>> downloadThreads;  // registryLock
  boost::mutex pageThreadLock;
  // Changed under registryLock (exclusive) and pageThreadLock.
  std::map<std::string, boost::shared_ptr<CWebpageUploadTransferThread>> webpageUploadThreads;
  std::map<std::string, boost::shared_ptr<CWebpageDownloadTransferThread>> webpageDownloadThreads;
  // Page upload starts that wait for the erase request of the run whose
  // transferId they share (their page ids stay in the set meantime).
  // Changed by the loop under registryLock and pageThreadLock.
  std::map<std::string, boost::shared_ptr<CWebpageTransferInfo>> pendingWebpageUploads;

  boost::mutex pageIdLock;
  // Queued page starts and the account of each.
  std::map<std::string, velo::platform::FileAccount> pageTransferIds;  // pageIdLock
  // Serialises the claims of transferIDs (taken alone, before any other).
  boost::mutex claimLock;
  boost::mutex downloadIdLock;
  std::set<std::string> downloadTransferIds;  // downloadIdLock
};
