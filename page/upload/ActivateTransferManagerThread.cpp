#include "page/upload/ActivateTransferManagerThread.h"

#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <boost/thread/locks.hpp>

#include "common/StringConvert.h"
#include "common/VeloSingleton.h"
#include "notify/RetryTransferManagerThread.h"
#include "page/download/ActivateDownloadTransferThread.h"
#include "page/download/WebpageDownloadTransferThread.h"
#include "page/upload/ActivateTransferThread.h"
#include "page/upload/PageJobOwner.h"
#include "page/upload/WebpageUploadTransferThread.h"
#include "common/VeloTransferLog.h"
#include "service/ComponentLog.h"
#include "store/TransferInfoDBManager.h"
#include "transfer/job/JobResourcePlan.h"
#include "transfer/model/TransferBaseInfo.h"
#include "transfer/model/TransferInfo.h"
#include "transfer/model/WebpageTransferInfo.h"
#include "tray/VelotrayManager.h"

namespace {

// Serialises the restarts of the manager's thread by GetInstance callers.
boost::mutex threadStartMutex;

using ExclusiveLock = boost::unique_lock<boost::shared_mutex>;
using SharedLock = boost::shared_lock<boost::shared_mutex>;

template <class Map>
typename Map::mapped_type Find(const Map& map, const std::string& key) {
  const auto found = map.find(key);
  return found == map.end() ? typename Map::mapped_type() : found->second;
}

// A run whose pause was asked for. One of ours may still be winding down
// after its state read "Pause": the caller joins its worker before starting
// it again, so that a resume that follows the pause at once is not lost.
// One the tray program runs counts only once it no longer runs.
template <class Thread>
bool PauseAsked(const Thread& thread, bool trayRunsIt) {
  return thread.IsPauseRequested() && !(trayRunsIt && thread.IsRunning());
}

// A page upload or download that stands paused, so that the page's next
// start of its transferId starts it again: its pause was asked for, or the
// tray program that runs it paused it by itself, which only its state
// answer tells (with no pause request here).
template <class PageThread>
bool StandsPaused(const PageThread& thread, bool trayRunsIt) {
  if (PauseAsked(thread, trayRunsIt)) return true;
  return trayRunsIt && !thread.IsRunning() && thread.GetWebpageTransferState() == PageThread::kPause;
}

// How far a page upload's run is from its end, for a new start of its
// transferId.
enum class UploadRunEnd {
  kRunning,  // runs (or stands paused): a new start leaves it alone
  kEnding,   // ours, over or being cancelled: its erase request comes
  kEnded,    // asked to be erased, or ended by the tray that ran it
};

UploadRunEnd EndOfUploadRun(const CWebpageUploadTransferThread& thread) {
  if (thread.IsEraseRequested()) return UploadRunEnd::kEnded;
  const int state = thread.GetWebpageTransferState();
  const bool final = state == CWebpageUploadTransferThread::kComplete ||
                     state == CWebpageUploadTransferThread::kCancel || state == CWebpageUploadTransferThread::kError;
  // A run the tray took has no worker left here; the tray's final state
  // ends it.
  if (thread.trayTransfer) return final ? UploadRunEnd::kEnded : UploadRunEnd::kRunning;
  // Our worker asks for its erase as its last step unless it pauses.
  if (final || (thread.IsStopRequested() && !thread.IsPauseRequested())) return UploadRunEnd::kEnding;
  return UploadRunEnd::kRunning;
}

// A page job whose end waits for its page to read it keeps its entry, but
// no thread: its worker asked for the erase as its last step and is joined
// here. One that still runs (the tray program's run) is left alone.
template <class Thread>
void JoinEndedWorker(Thread& thread) {
  if (!thread.IsRunning()) thread.WaitForExit();
}

// The transfer-log lines of the page states a state answer reports.
struct PageEventTexts {
  const char* pause;
  const char* complete;
  const char* cancel;
  const char* error;
};

// Logs the state a page thread's answer reports. A final state is the
// page's half of the final-state handshake: true when the thread had
// already asked for its erase, so its entry goes now.
template <class Thread>
bool ReportPageState(Thread& thread, int state, const PageEventTexts& texts) {
  const auto log = thread.GetTransferLog();
  // The job's run has ended or stands paused: its log keeps no file open
  // for the page's next read.
  const auto write = [&](const char* text) {
    if (!log) return;
    log->WriteA(1, text, 1);
    log->CloseFiles();
  };
  switch (state) {
    case Thread::kPause:
      write(texts.pause);
      return false;
    case Thread::kComplete:
      thread.ClearResumeInfo();
      write(texts.complete);
      break;
    case Thread::kCancel:
      write(texts.cancel);
      break;
    case Thread::kError:
      write(texts.error);
      break;
    default:
      return false;
  }
  return thread.SetFinalStateReported();
}

// Writes the page thread's own state answer and reports its state.
template <class Thread>
bool AnswerPageState(Thread& thread, std::wstring& stateText, const PageEventTexts& texts) {
  return ReportPageState(thread, thread.MakeStateJson(stateText), texts);
}

// A request that may take a page job out of the registry.
bool IsPageJobRequest(const ActivateRequest& request) {
  switch (request.type) {
    case CActivateTransferManagerThread::kRequestWebpageUpload:
    case CActivateTransferManagerThread::kRequestWebpageUploadCancel:
    case CActivateTransferManagerThread::kRequestWebpageDownload:
    case CActivateTransferManagerThread::kRequestWebpageDownloadCancel:
      return true;
    case CActivateTransferManagerThread::kRequestEraseTransferThread:
      return request.info && (request.info->transferInfoType == TRANSFER_INFO_WEBPAGE_UPLOAD ||
                              request.info->transferInfoType == TRANSFER_INFO_WEBPAGE_DOWNLOAD);
    default:
      return false;
  }
}

// The page thread is the asker's; every one is the service's own look-up
// (no asker).
template <class Thread>
bool Reaches(const Thread& thread, const velo::platform::FileAccount* asker) {
  return page_job_owner::MayAct(thread.GetTransferInfo()->requester, asker);
}

const PageEventTexts kUploadEventTexts = {"Upload pause event\r\n", "Upload complete event\r\n",
                                          "Upload cancel event\r\n", "Upload error event\r\n"};

}  // namespace

boost::shared_ptr<CActivateTransferManagerThread> CActivateTransferManagerThread::GetInstance() {
  bool created = false;
  boost::shared_ptr<CActivateTransferManagerThread> instance =
      CVeloSingleton<CActivateTransferManagerThread>::Get(&created);
  if (created) {
    WriteComponentLog(L"CActivateTransferManagerThread::GetInstance created\r\n");
    SetTrayResumeReceiver(instance);
    SetDownloadActivation(instance);
    SetRetryTransferReceiver(instance);
    // Whatever of a transfer the store lets go, the transferID may be free
    // after it; the store tells from wherever it went, so only a release
    // is queued.
    CTransferInfoDBManager::SetTransferStateRemovedListener([](const std::string& transferId) {
      if (const auto manager = Current()) manager->PushReleasePageTransferId(transferId);
    });
  }
  boost::lock_guard<boost::mutex> lock(threadStartMutex);
  // A thread that ended on a stop-all is joined by whoever stopped it; one
  // that is no longer joinable is started again for the next requests.
  if (!instance->thread.joinable()) {
    instance->stopFlag = false;
    instance->requests.Clear();
    try {
      instance->thread = boost::thread(&CActivateTransferManagerThread::Entry, instance.get());
    } catch (const boost::thread_resource_error&) {
      return {};
    }
  }
  return instance;
}

boost::shared_ptr<CActivateTransferManagerThread> CActivateTransferManagerThread::Current() {
  return CVeloSingleton<CActivateTransferManagerThread>::Current();
}

CActivateTransferManagerThread::~CActivateTransferManagerThread() {
  if (thread.joinable()) {
    PushRequest({kRequestStopAll, {}, false, false, std::nullopt});
    thread.join();
  }
}

// ---- queueing ----

void CActivateTransferManagerThread::PushUpload(const boost::shared_ptr<CTransferBaseInfo>& info) {
  PushRequest({kRequestUpload, info, false, false, std::nullopt});
}
void CActivateTransferManagerThread::PushUploadPause(const boost::shared_ptr<CTransferBaseInfo>& info) {
  PushRequest({kRequestUploadPause, info, false, false, std::nullopt});
}
void CActivateTransferManagerThread::PushUploadResume(const boost::shared_ptr<CTransferBaseInfo>& info) {
  PushRequest({kRequestUploadResume, info, false, false, std::nullopt});
}
void CActivateTransferManagerThread::PushUploadCancel(const boost::shared_ptr<CTransferBaseInfo>& info,
                                                      bool terminateByCommand, bool stopRetryTransfer) {
  PushRequest({kRequestUploadCancel, info, terminateByCommand, stopRetryTransfer, std::nullopt});
}
void CActivateTransferManagerThread::PushDownload(const boost::shared_ptr<CTransferBaseInfo>& info) {
  PushRequest({kRequestDownload, info, false, false, std::nullopt});
}
void CActivateTransferManagerThread::PushDownloadPause(const boost::shared_ptr<CTransferBaseInfo>& info) {
  PushRequest({kRequestDownloadPause, info, false, false, std::nullopt});
}
void CActivateTransferManagerThread::PushDownloadResume(const boost::shared_ptr<CTransferBaseInfo>& info) {
  PushRequest({kRequestDownloadResume, info, false, false, std::nullopt});
}
void CActivateTransferManagerThread::PushDownloadCancel(const boost::shared_ptr<CTransferBaseInfo>& info,
                                                        bool terminateByCommand, bool stopRetryTransfer) {
  PushRequest({kRequestDownloadCancel, info, terminateByCommand, stopRetryTransfer, std::nullopt});
}
void CActivateTransferManagerThread::PushWebpageUpload(const boost::shared_ptr<CTransferBaseInfo>& info) {
  if (info) AddPageTransferId(info->GetTransferId(), info->requester);
  PushRequest({kRequestWebpageUpload, info, false, false, std::nullopt});
}
void CActivateTransferManagerThread::PushWebpageUploadPause(const boost::shared_ptr<CTransferBaseInfo>& info) {
  PushRequest({kRequestWebpageUploadPause, info, false, false, std::nullopt});
}
void CActivateTransferManagerThread::PushWebpageUploadCancel(const boost::shared_ptr<CTransferBaseInfo>& info) {
  PushRequest({kRequestWebpageUploadCancel, info, false, false, std::nullopt});
}
void CActivateTransferManagerThread::PushWebpageDownload(const boost::shared_ptr<CTransferBaseInfo>& info) {
  if (info) AddPageTransferId(info->GetTransferId(), info->requester);
  PushRequest({kRequestWebpageDownload, info, false, false, std::nullopt});
}
void CActivateTransferManagerThread::PushWebpageDownloadPause(const boost::shared_ptr<CTransferBaseInfo>& info) {
  PushRequest({kRequestWebpageDownloadPause, info, false, false, std::nullopt});
}
void CActivateTransferManagerThread::PushWebpageDownloadCancel(const boost::shared_ptr<CTransferBaseInfo>& info) {
  PushRequest({kRequestWebpageDownloadCancel, info, false, false, std::nullopt});
}
void CActivateTransferManagerThread::PushStopAll() {
  PushRequest({kRequestStopAll, {}, false, false, std::nullopt});
  WriteComponentLog(L"CActivateTransferManagerThread::PushStopAll\r\n");
}
void CActivateTransferManagerThread::PushEraseTransferThread(const boost::shared_ptr<CTransferBaseInfo>& info) {
  PushRequest({kRequestEraseTransferThread, info, false, false, std::nullopt});
}

void CActivateTransferManagerThread::PushRequest(ActivateRequest request) { requests.Push(std::move(request)); }

void CActivateTransferManagerThread::SetStop() { stopFlag = true; }

// ---- id sets ----

void CActivateTransferManagerThread::AddPageTransferId(const std::string& transferId,
                                                       const velo::platform::FileAccount& owner) {
  boost::lock_guard<boost::mutex> lock(pageIdLock);
  pageTransferIds.insert_or_assign(transferId, owner);
}
void CActivateTransferManagerThread::RemovePageTransferId(const std::string& transferId) {
  boost::lock_guard<boost::mutex> lock(pageIdLock);
  pageTransferIds.erase(transferId);
}
void CActivateTransferManagerThread::AddDownloadTransferId(const std::string& transferId) {
  boost::lock_guard<boost::mutex> lock(downloadIdLock);
  downloadTransferIds.insert(transferId);
}
void CActivateTransferManagerThread::RemoveDownloadTransferId(const std::string& transferId) {
  boost::lock_guard<boost::mutex> lock(downloadIdLock);
  downloadTransferIds.erase(transferId);
}

// ---- look-ups ----

bool CActivateTransferManagerThread::HasUploadThread(const std::string& transferId) {
  SharedLock lock(registryLock);
  return uploadThreads.count(transferId) != 0;
}

bool CActivateTransferManagerThread::HasDownloadThread(const std::string& transferId) {
  SharedLock lock(registryLock);
  return downloadThreads.count(transferId) != 0;
}

bool CActivateTransferManagerThread::HasWebpageUploadThread(const std::string& transferId) {
  boost::lock_guard<boost::mutex> lock(pageThreadLock);
  return webpageUploadThreads.count(transferId) != 0;
}

bool CActivateTransferManagerThread::HasWebpageUploadThread(const std::string& transferId,
                                                            const velo::platform::FileAccount& asker) {
  boost::lock_guard<boost::mutex> lock(pageThreadLock);
  const auto thread = Find(webpageUploadThreads, transferId);
  return thread && Reaches(*thread, &asker);
}

bool CActivateTransferManagerThread::HasWebpageDownloadThread(const std::string& transferId,
                                                              const velo::platform::FileAccount& asker) {
  boost::lock_guard<boost::mutex> lock(pageThreadLock);
  const auto thread = Find(webpageDownloadThreads, transferId);
  return thread && Reaches(*thread, &asker);
}

CActivateTransferManagerThread::PageClaim CActivateTransferManagerThread::ClaimPageTransferId(
    const std::string& transferId, const velo::platform::FileAccount& asker) {
  boost::lock_guard<boost::mutex> claim(claimLock);
  {
    boost::lock_guard<boost::mutex> lock(pageThreadLock);
    const auto upload = Find(webpageUploadThreads, transferId);
    const auto download = Find(webpageDownloadThreads, transferId);
    if ((upload && !Reaches(*upload, &asker)) || (download && !Reaches(*download, &asker))) return PageClaim::kTaken;
  }
  {
    boost::lock_guard<boost::mutex> lock(pageIdLock);
    const auto queued = pageTransferIds.find(transferId);
    if (queued != pageTransferIds.end() && !page_job_owner::MayAct(queued->second, asker)) return PageClaim::kTaken;
  }
  const PageJobCount jobs = CountPageJobs(transferId, asker);
  if (!jobs.held && (jobs.running >= kPageJobsRunningPerAccount || jobs.all >= kPageJobsPerAccount))
    return PageClaim::kBound;
  if (!page_job_owner::Claim(transferId, asker)) return PageClaim::kTaken;
  // Held from here: a claim of another account that follows finds the
  // start queued even before it is pushed.
  AddPageTransferId(transferId, asker);
  return PageClaim::kClaimed;
}

CActivateTransferManagerThread::PageJobCount CActivateTransferManagerThread::CountPageJobs(
    const std::string& transferId, const velo::platform::FileAccount& account) {
  const long long key = CJobResourcePlan::AccountKey(account);
  const auto mine = [&](const velo::platform::FileAccount& owner) { return CJobResourcePlan::AccountKey(owner) == key; };
  PageJobCount count;
  std::set<std::string> registered;
  {
    boost::lock_guard<boost::mutex> lock(pageThreadLock);
    const auto add = [&](const std::string& id, const auto& thread) {
      if (!mine(thread->GetTransferInfo()->requester)) return;
      ++count.all;
      if (thread->IsRunning()) ++count.running;
      count.held = count.held || id == transferId;
      registered.insert(id);
    };
    for (const auto& [id, thread] : webpageUploadThreads) add(id, thread);
    for (const auto& [id, thread] : webpageDownloadThreads) add(id, thread);
  }
  boost::lock_guard<boost::mutex> lock(pageIdLock);
  for (const auto& [id, owner] : pageTransferIds) {
    // A start queued for a registered job adds none (a resume, or a new
    // run in the place of an ended one).
    if (!mine(owner) || registered.count(id) != 0) continue;
    ++count.all;
    ++count.running;
    count.held = count.held || id == transferId;
  }
  return count;
}

void CActivateTransferManagerThread::ReleasePageTransferId(const std::string& transferId) {
  boost::lock_guard<boost::mutex> claim(claimLock);
  {
    boost::lock_guard<boost::mutex> lock(pageThreadLock);
    if (webpageUploadThreads.count(transferId) != 0 || webpageDownloadThreads.count(transferId) != 0 ||
        pendingWebpageUploads.count(transferId) != 0)
      return;
  }
  {
    boost::lock_guard<boost::mutex> lock(pageIdLock);
    if (pageTransferIds.count(transferId) != 0) return;
  }
  page_job_owner::Release(transferId);
}

void CActivateTransferManagerThread::PushReleasePageTransferId(const std::string& transferId) {
  if (transferId.empty()) return;
  PushRequest({kRequestReleasePageTransferId, boost::make_shared<CTransferBaseInfo>(transferId), false, false,
               std::nullopt});
}

void CActivateTransferManagerThread::ReleaseUnusedPageTransferIds() {
  for (const std::string& id : CTransferInfoDBManager::GetInstance()->SelectTransferOwnerIdList())
    ReleasePageTransferId(id);
}

bool CActivateTransferManagerThread::GetWebpageUploadState(const std::string& transferId, std::wstring& stateText) {
  return UploadStateFor(transferId, nullptr, stateText);
}

bool CActivateTransferManagerThread::GetWebpageUploadState(const std::string& transferId,
                                                           const velo::platform::FileAccount& asker,
                                                           std::wstring& stateText) {
  return UploadStateFor(transferId, &asker, stateText);
}

bool CActivateTransferManagerThread::GetWebpageDownloadState(const std::string& transferId,
                                                             std::wstring& stateText) {
  return DownloadStateFor(transferId, nullptr, stateText);
}

bool CActivateTransferManagerThread::GetWebpageDownloadState(const std::string& transferId,
                                                             const velo::platform::FileAccount& asker,
                                                             std::wstring& stateText) {
  return DownloadStateFor(transferId, &asker, stateText);
}

bool CActivateTransferManagerThread::UploadStateFor(const std::string& transferId,
                                                    const velo::platform::FileAccount* asker,
                                                    std::wstring& stateText) {
  // Declared before the lock: a thread whose entry goes here is released
  // (its workers joined) once the lock is free again.
  boost::shared_ptr<CWebpageUploadTransferThread> thread;
  {
    boost::lock_guard<boost::mutex> lock(pageThreadLock);
    thread = Find(webpageUploadThreads, transferId);
    if (!thread) return HasPageTransferId(transferId, asker);
    // Another account's job is not there for the asker: its state, and
    // the final answer that releases it, stay its owner's.
    if (!Reaches(*thread, asker)) return false;
    // A start the page made after this run ended is queued: the page asks
    // about its new job, which is "Ready" until it runs, never about the
    // earlier run's end (nor is that end reported as read).
    if (HasPageTransferId(transferId, asker) && EndOfUploadRun(*thread) != UploadRunEnd::kRunning) return true;
    if (!thread->trayTransfer) {
      if (AnswerPageState(*thread, stateText, kUploadEventTexts)) {
        webpageUploadThreads.erase(transferId);
        PushReleasePageTransferId(transferId);
      }
      return true;
    }
  }
  // The tray program that runs the transfer knows its state. It is asked
  // without the page-thread lock: one user's slow tray must not hold every
  // other page's answers, starts and erases.
  return AnswerTrayUploadState(thread, transferId, asker, stateText);
}

bool CActivateTransferManagerThread::ReportUploadState(CWebpageUploadTransferThread& thread, int state) {
  return ReportPageState(thread, state, kUploadEventTexts);
}

bool CActivateTransferManagerThread::DownloadStateFor(const std::string& transferId,
                                                      const velo::platform::FileAccount* asker,
                                                      std::wstring& stateText) {
  // A job taken out of the table goes once the page lock is released: its
  // release joins its worker and closes its files.
  boost::shared_ptr<CWebpageDownloadTransferThread> thread;
  static const PageEventTexts kTexts = {"Download pause event\r\n", "Download complete event\r\n",
                                        "Download cancel event\r\n", "Download error event\r\n"};
  const auto release = [&] {
    RemoveDownloadTransferId(transferId);
    webpageDownloadThreads.erase(transferId);
    PushReleasePageTransferId(transferId);
  };
  bool handingOver = false;
  {
    boost::lock_guard<boost::mutex> lock(pageThreadLock);
    thread = Find(webpageDownloadThreads, transferId);
    if (!thread) return HasPageTransferId(transferId, asker);
    if (!Reaches(*thread, asker)) return false;
    if (!thread->IsHandedToTray()) {
      std::string answer;
      const int state = thread->MakeStateJson(answer);
      stateText = Utf8ToWide(answer);
      if (ReportPageState(*thread, state, kTexts)) release();
      return true;
    }
    // Read before the question: a job still being handed over when it went
    // out may be unknown to the tray's answer even though the tray takes
    // it meanwhile (and the hand-over ends while the answer travels).
    handingOver = thread->IsRunning();
  }
  // The tray program runs the download: its answer goes to the page and
  // its number moves the job on. It is asked without the page-thread lock,
  // as for an upload.
  constexpr int kNoTrayState = 6;
  int state = kNoTrayState;
  std::string answer;
  const bool answered =
      CVelotrayManager::GetInstance()->SendDownloadState(thread->GetUserName(), transferId, state, answer);
  boost::lock_guard<boost::mutex> lock(pageThreadLock);
  // The entry may have been erased or given to a new job meanwhile: the
  // answer is then that of a look-up made now (the new job has no state
  // yet), and the table keeps what it has.
  const auto current = Find(webpageDownloadThreads, transferId);
  if (current != thread) return (current && Reaches(*current, asker)) || HasPageTransferId(transferId, asker);
  // A tray that knows no such job (one started again after the tray that
  // took the job died) counts as no answer: nothing will ever end the job
  // there.
  if (!answered || state == kNoTrayState) {
    // A tray that is only slow keeps a job it still starts; one whose
    // tray took it and no longer answers, or no longer knows it, is
    // forgotten, and the page's next "download" hands it over afresh.
    if (handingOver || thread->IsRunning()) {
      if (answered) stateText = Utf8ToWide(answer);
      return true;
    }
    release();
    return false;
  }
  stateText = Utf8ToWide(answer);
  thread->SetWebpageTransferState(state);
  // A paused tray download no longer runs: the page's next "download"
  // starts the same job again.
  if (state == CWebpageDownloadTransferThread::kPause) thread->SetRunning(false);
  if (ReportPageState(*thread, state, kTexts)) release();
  return true;
}

bool CActivateTransferManagerThread::AddWebpageUploadFiles(const std::string& transferId, std::string filesJson,
                                                           const velo::platform::FileAccount& account) {
  const auto thread = FindWebpageUploadThread(transferId);
  // Of the same rights too: the batch is read with the upload's.
  return thread && Reaches(*thread, &account) && thread->GetTransferInfo()->requester == account &&
         thread->AddUploadFiles(std::move(filesJson));
}

bool CActivateTransferManagerThread::HasWebpageDownloadThread(const std::string& transferId) {
  boost::lock_guard<boost::mutex> lock(pageThreadLock);
  return webpageDownloadThreads.count(transferId) != 0;
}

bool CActivateTransferManagerThread::HasPageTransferId(const std::string& transferId) {
  return HasPageTransferId(transferId, nullptr);
}

bool CActivateTransferManagerThread::HasPageTransferId(const std::string& transferId,
                                                       const velo::platform::FileAccount* asker) {
  boost::lock_guard<boost::mutex> lock(pageIdLock);
  const auto queued = pageTransferIds.find(transferId);
  return queued != pageTransferIds.end() && (!asker || page_job_owner::MayAct(queued->second, *asker));
}

std::string CActivateTransferManagerThread::GetDownloadTransferIds(const std::string& exceptId) {
  std::string ids;
  {
    boost::lock_guard<boost::mutex> lock(downloadIdLock);
    for (const std::string& id : downloadTransferIds)
      if (id != exceptId) ids = (boost::format("%s'%s',") % ids % id).str();
  }
  if (!ids.empty() && ids.back() == ',') ids.pop_back();
  return ids;
}

bool CActivateTransferManagerThread::SetResumeDialogResult(const std::string& transferId,
                                                           const std::wstring& answer) {
  SharedLock lock(registryLock);
  const auto thread = Find(webpageDownloadThreads, transferId);
  if (!thread) return false;
  thread->SetResumeAnswer(answer);
  thread->SignalResumeDialogResult();
  return true;
}

boost::shared_ptr<CActivateTransferThread> CActivateTransferManagerThread::FindUploadThread(
    const std::string& transferId) {
  SharedLock lock(registryLock);
  return Find(uploadThreads, transferId);
}

boost::shared_ptr<CActivateDownloadTransferThread> CActivateTransferManagerThread::FindDownloadThread(
    const std::string& transferId) {
  SharedLock lock(registryLock);
  return Find(downloadThreads, transferId);
}

boost::shared_ptr<CWebpageUploadTransferThread> CActivateTransferManagerThread::FindWebpageUploadThread(
    const std::string& transferId) {
  boost::lock_guard<boost::mutex> lock(pageThreadLock);
  return Find(webpageUploadThreads, transferId);
}

boost::shared_ptr<CWebpageDownloadTransferThread> CActivateTransferManagerThread::FindWebpageDownloadThread(
    const std::string& transferId) {
  boost::lock_guard<boost::mutex> lock(pageThreadLock);
  return Find(webpageDownloadThreads, transferId);
}

std::vector<boost::shared_ptr<CWebpageDownloadTransferThread>> CActivateTransferManagerThread::TrayWebpageDownloads() {
  std::vector<boost::shared_ptr<CWebpageDownloadTransferThread>> jobs;
  boost::lock_guard<boost::mutex> lock(pageThreadLock);
  for (const auto& [id, job] : webpageDownloadThreads)
    if (job && job->IsHandedToTray()) jobs.push_back(job);
  return jobs;
}

// ---- the loop ----

void CActivateTransferManagerThread::Entry() {
  for (;;) {
    if (stopFlag) return;
    ActivateRequest request = requests.WaitPopFront();
    if (request.type == kRequestReleasePageTransferId) {
      // Between two requests, holding none of the manager's locks.
      if (request.info) ReleasePageTransferId(request.info->GetTransferId());
      continue;
    }
    {
      ExclusiveLock lock(registryLock);
      Handle(request);
    }
    // A page job the request ended, dropped or replaced may have been the
    // last of it that held its transferID.
    if (IsPageJobRequest(request) && request.info) ReleasePageTransferId(request.info->GetTransferId());
    // The request (and what it holds of the transfer) goes here, outside
    // the registry lock.
  }
}

template <class Map, class Thread>
bool CActivateTransferManagerThread::StartInMap(Map& map, const std::string& key,
                                                const boost::shared_ptr<Thread>& thread) {
  map[key] = thread;
  if (thread->Start()) return true;
  map.erase(key);
  return false;
}

bool CActivateTransferManagerThread::AskerReaches(const ActivateRequest& request) {
  const std::string key = request.info->GetTransferId();
  boost::shared_ptr<CActivateTransferThread> upload;
  boost::shared_ptr<CActivateDownloadTransferThread> download;
  {
    boost::lock_guard<boost::mutex> page(pageThreadLock);
    switch (request.type) {
      case kRequestWebpageUpload:
      case kRequestWebpageUploadPause:
      case kRequestWebpageUploadCancel:
        upload = Find(webpageUploadThreads, key);
        break;
      case kRequestWebpageDownload:
      case kRequestWebpageDownloadPause:
      case kRequestWebpageDownloadCancel:
        download = Find(webpageDownloadThreads, key);
        break;
      default:
        return true;
    }
  }
  const bool start = request.type == kRequestWebpageUpload || request.type == kRequestWebpageDownload;
  const velo::platform::FileAccount* asker = start ? &request.info->requester
                                                   : (request.asker ? &*request.asker : nullptr);
  if (upload) return Reaches(*upload, asker);
  if (download) return Reaches(*download, asker);
  return true;
}

void CActivateTransferManagerThread::Handle(const ActivateRequest& request) {
  if (request.type == kRequestStopAll) {
    HandleStopAll();
    return;
  }
  if (!request.info) return;
  const std::string key = request.info->GetTransferId();
  if (!AskerReaches(request)) {
    // A start left alone is no longer queued either.
    if (request.type == kRequestWebpageUpload || request.type == kRequestWebpageDownload) RemovePageTransferId(key);
    return;
  }
  switch (request.type) {
    case kRequestUpload:
      HandleUploadStart(request);
      break;
    case kRequestUploadPause:
      if (const auto thread = Find(uploadThreads, key)) thread->StopTransfer(true);
      break;
    case kRequestUploadResume:
      HandleUploadResume(request);
      break;
    case kRequestUploadCancel:
      HandleUploadCancel(request);
      break;
    case kRequestDownload:
      HandleDownloadStart(request);
      break;
    case kRequestDownloadPause:
      if (const auto thread = Find(downloadThreads, key)) thread->StopTransfer(true, false);
      break;
    case kRequestDownloadResume:
      HandleDownloadResume(request);
      break;
    case kRequestDownloadCancel:
      HandleDownloadCancel(request);
      break;
    case kRequestWebpageUpload:
      HandleWebpageUploadStart(request);
      break;
    case kRequestWebpageUploadPause:
      // A run that ends while a new start waits for it is not turned into
      // a pause: it would never ask for its erase, and the start would wait
      // for good.
      if (pendingWebpageUploads.count(key) != 0) break;
      if (const auto thread = Find(webpageUploadThreads, key)) thread->StopTransfer(true);
      break;
    case kRequestWebpageUploadCancel:
      HandleWebpageUploadCancel(request);
      break;
    case kRequestWebpageDownload:
      HandleWebpageDownloadStart(request);
      break;
    case kRequestWebpageDownloadPause:
      if (const auto thread = Find(webpageDownloadThreads, key)) thread->StopTransfer(true, false);
      break;
    case kRequestWebpageDownloadCancel:
      HandleWebpageDownloadCancel(request);
      break;
    case kRequestEraseTransferThread:
      HandleErase(request);
      break;
    default:
      // Not a request this manager handles: taken from the queue and dropped.
      break;
  }
}

void CActivateTransferManagerThread::HandleUploadStart(const ActivateRequest& request) {
  const std::string key = request.info->GetTransferId();
  if (uploadThreads.count(key) != 0) return;
  const auto info = boost::dynamic_pointer_cast<CTransferInfo>(request.info);
  if (!info) return;
  StartInMap(uploadThreads, key, boost::make_shared<CActivateTransferThread>(info));
}

void CActivateTransferManagerThread::HandleUploadResume(const ActivateRequest& request) {
  const std::string key = request.info->GetTransferId();
  if (const auto thread = Find(uploadThreads, key)) {
    if (!PauseAsked(*thread, thread->trayTransfer)) return;
    // The paused run's worker is gone before its request is touched.
    thread->WaitForExit();
    thread->GetTransferInfo()->isRetryTransfer = true;
    thread->GetTransferInfo()->resume = true;
    if (!thread->Start()) uploadThreads.erase(key);
    return;
  }
  const auto stored = CTransferInfoDBManager::GetInstance()->SelectTransferInfo(key);
  if (!stored || stored->transferInfoType != TRANSFER_INFO_UPLOAD) return;
  const auto info = boost::dynamic_pointer_cast<CTransferInfo>(stored);
  if (!info) return;
  info->isRetryTransfer = true;
  info->resume = true;
  StartInMap(uploadThreads, key, boost::make_shared<CActivateTransferThread>(info));
}

void CActivateTransferManagerThread::HandleUploadCancel(const ActivateRequest& request) {
  const std::string key = request.info->GetTransferId();
  if (const auto thread = Find(uploadThreads, key)) {
    thread->StopTransfer(false);
    return;
  }
  if (!request.terminateByCommand) return;
  const auto retry = CRetryTransferManagerThread::GetInstance();
  const std::wstring wideKey = Utf8ToWide(key);
  const auto waiting = boost::dynamic_pointer_cast<CTransferInfo>(retry->FindRetryTransfer(wideKey));
  if (!waiting) return;
  {
    // Made only to report the cancel; released at once.
    CActivateTransferThread reporter(waiting);
    reporter.SendMFTCancelStatus();
  }
  retry->RemoveRetryTransfer(wideKey);
}

void CActivateTransferManagerThread::HandleDownloadStart(const ActivateRequest& request) {
  const std::string key = request.info->GetTransferId();
  if (downloadThreads.count(key) != 0) return;
  AddDownloadTransferId(key);
  if (!StartInMap(downloadThreads, key, boost::make_shared<CActivateDownloadTransferThread>(request.info)))
    RemoveDownloadTransferId(key);
}

void CActivateTransferManagerThread::HandleDownloadResume(const ActivateRequest& request) {
  const std::string key = request.info->GetTransferId();
  if (const auto thread = Find(downloadThreads, key)) {
    if (!PauseAsked(*thread, thread->IsHandedToTray())) return;
    thread->WaitForExit();
    thread->GetTransferInfo()->isRetryTransfer = true;
    thread->GetTransferInfo()->resume = true;
    if (!thread->Start()) downloadThreads.erase(key);
    return;
  }
  const auto stored = CTransferInfoDBManager::GetInstance()->SelectTransferInfo(key);
  if (!stored || stored->transferInfoType != TRANSFER_INFO_DOWNLOAD) return;
  stored->isRetryTransfer = true;
  stored->resume = true;
  AddDownloadTransferId(key);
  if (!StartInMap(downloadThreads, key, boost::make_shared<CActivateDownloadTransferThread>(stored)))
    RemoveDownloadTransferId(key);
}

void CActivateTransferManagerThread::HandleDownloadCancel(const ActivateRequest& request) {
  const std::string key = request.info->GetTransferId();
  if (const auto thread = Find(downloadThreads, key)) {
    thread->StopTransfer(false, request.terminateByCommand);
    return;
  }
  if (!request.terminateByCommand) return;
  const auto retry = CRetryTransferManagerThread::GetInstance();
  const std::wstring wideKey = Utf8ToWide(key);
  const auto waiting = retry->FindRetryTransfer(wideKey);
  if (!waiting || waiting->transferInfoType != TRANSFER_INFO_DOWNLOAD) return;
  {
    CActivateDownloadTransferThread reporter(waiting);
    reporter.SendMFTCancelStatus();
  }
  retry->RemoveRetryTransfer(wideKey);
}

void CActivateTransferManagerThread::HandleWebpageUploadStart(const ActivateRequest& request) {
  const std::string key = request.info->GetTransferId();
  boost::lock_guard<boost::mutex> page(pageThreadLock);
  const auto info = boost::dynamic_pointer_cast<CWebpageTransferInfo>(request.info);
  const auto startNew = [&] {
    return info && StartInMap(webpageUploadThreads, key, boost::make_shared<CWebpageUploadTransferThread>(info));
  };
  auto thread = Find(webpageUploadThreads, key);
  if (!thread) {
    startNew();
  } else if (StandsPaused(*thread, thread->trayTransfer)) {
    thread->WaitForExit();
    thread->GetTransferInfo()->resume = true;
    if (!thread->Start()) webpageUploadThreads.erase(key);
  } else if (const UploadRunEnd end = EndOfUploadRun(*thread); end == UploadRunEnd::kEnding) {
    // The run is over or being cancelled and asks for its erase when its
    // worker ends: the new job starts then, in its place. The page's start
    // stays queued meanwhile, so its state questions read the new job's
    // "Ready".
    if (info) {
      pendingWebpageUploads[key] = info;
      return;
    }
  } else if (end == UploadRunEnd::kEnded && info) {
    // The finished thread gives way to the new request. It goes first: its
    // release closes the transfer's stores, which the new job opens.
    webpageUploadThreads.erase(key);
    thread.reset();
    if (startNew()) {
      const auto now = Find(webpageUploadThreads, key);
      if (now && !now->IsRunning() && now->GetWebpageTransferState() == CWebpageUploadTransferThread::kCancel) {
        webpageUploadThreads.erase(key);
        startNew();
      }
    }
  }
  RemovePageTransferId(key);
}

void CActivateTransferManagerThread::HandleWebpageUploadCancel(const ActivateRequest& request) {
  const std::string key = request.info->GetTransferId();
  // A new start that waits for the run to end is cancelled with it.
  if (pendingWebpageUploads.erase(key) != 0) RemovePageTransferId(key);
  const auto thread = Find(webpageUploadThreads, key);
  if (!thread) return;
  if (thread->GetWebpageTransferState() == CWebpageUploadTransferThread::kPause) {
    // A paused upload has no run left to end it: its cancel is reported
    // here, and the thread leaves once the erase comes.
    thread->SendMFTCancelInfo();
    thread->SetFinalStateReported();
    thread->EraseTransferThread();
    return;
  }
  thread->StopTransfer(false);
}

bool CActivateTransferManagerThread::StartPendingWebpageUpload(const std::string& key) {
  const auto pending = pendingWebpageUploads.find(key);
  if (pending == pendingWebpageUploads.end()) return false;
  const boost::shared_ptr<CWebpageTransferInfo> info = pending->second;
  pendingWebpageUploads.erase(pending);
  // The ended run goes before the new job starts: its release closes the
  // transfer's stores, which the new job opens. The page never reads its
  // end: it asked for the new job.
  webpageUploadThreads.erase(key);
  StartInMap(webpageUploadThreads, key, boost::make_shared<CWebpageUploadTransferThread>(info));
  RemovePageTransferId(key);
  return true;
}

void CActivateTransferManagerThread::HandleWebpageDownloadStart(const ActivateRequest& request) {
  const std::string key = request.info->GetTransferId();
  boost::lock_guard<boost::mutex> page(pageThreadLock);
  const auto startNew = [&] {
    AddDownloadTransferId(key);
    if (!StartInMap(webpageDownloadThreads, key, boost::make_shared<CWebpageDownloadTransferThread>(request.info)))
      RemoveDownloadTransferId(key);
  };
  const auto thread = Find(webpageDownloadThreads, key);
  if (!thread) {
    startNew();
  } else if (StandsPaused(*thread, thread->IsHandedToTray())) {
    thread->WaitForExit();
    thread->GetTransferInfo()->resume = true;
    if (!thread->Start()) {
      RemoveDownloadTransferId(key);
      webpageDownloadThreads.erase(key);
    }
  } else if (!thread->IsRunning() && thread->GetWebpageTransferState() == CWebpageDownloadTransferThread::kCancel) {
    webpageDownloadThreads.erase(key);
    startNew();
  }
  RemovePageTransferId(key);
}

void CActivateTransferManagerThread::HandleWebpageDownloadCancel(const ActivateRequest& request) {
  const auto thread = Find(webpageDownloadThreads, request.info->GetTransferId());
  if (!thread) return;
  if (thread->GetWebpageTransferState() == CWebpageDownloadTransferThread::kPause) {
    thread->SendMFTCancelInfo();
    thread->SetFinalStateReported();
    thread->EraseTransferThread();
    return;
  }
  thread->StopTransfer(false, false);
}

void CActivateTransferManagerThread::HandleStopAll() {
  for (const auto& [id, thread] : uploadThreads) thread->StopTransfer(false);
  for (const auto& [id, thread] : downloadThreads) thread->StopTransfer(false, false);
  for (const auto& [id, thread] : webpageUploadThreads) thread->StopTransfer(false);
  for (const auto& [id, thread] : webpageDownloadThreads) thread->StopTransfer(false, false);

  for (const auto& [id, thread] : uploadThreads) thread->WaitForExit();
  uploadThreads.clear();
  for (const auto& [id, thread] : downloadThreads) {
    thread->WaitForExit();
    RemoveDownloadTransferId(id);
  }
  downloadThreads.clear();
  for (const auto& [id, thread] : webpageUploadThreads) thread->WaitForExit();
  for (const auto& [id, thread] : webpageDownloadThreads) {
    thread->WaitForExit();
    RemoveDownloadTransferId(id);
  }
  {
    boost::lock_guard<boost::mutex> page(pageThreadLock);
    webpageUploadThreads.clear();
    webpageDownloadThreads.clear();
    pendingWebpageUploads.clear();
  }
  stopFlag = true;
}

void CActivateTransferManagerThread::HandleErase(const ActivateRequest& request) {
  const std::string key = request.info->GetTransferId();
  switch (request.info->transferInfoType) {
    case TRANSFER_INFO_UPLOAD: {
      const auto thread = Find(uploadThreads, key);
      if (!thread) return;
      if (thread->terminated) thread->AddRetryTransfer();
      uploadThreads.erase(key);
      return;
    }
    case TRANSFER_INFO_DOWNLOAD: {
      const auto thread = Find(downloadThreads, key);
      if (!thread) return;
      if (thread->terminated) thread->AddRetryTransfer();
      RemoveDownloadTransferId(key);
      downloadThreads.erase(key);
      return;
    }
    case TRANSFER_INFO_WEBPAGE_UPLOAD: {
      boost::lock_guard<boost::mutex> page(pageThreadLock);
      if (StartPendingWebpageUpload(key)) return;
      const auto thread = Find(webpageUploadThreads, key);
      if (!thread) return;
      if (!thread->SetEraseRequested()) return JoinEndedWorker(*thread);
      webpageUploadThreads.erase(key);
      return;
    }
    case TRANSFER_INFO_WEBPAGE_DOWNLOAD: {
      boost::lock_guard<boost::mutex> page(pageThreadLock);
      const auto thread = Find(webpageDownloadThreads, key);
      if (!thread) return;
      if (!thread->SetEraseRequested()) return JoinEndedWorker(*thread);
      RemoveDownloadTransferId(key);
      webpageDownloadThreads.erase(key);
      return;
    }
    default:
      return;
  }
}
