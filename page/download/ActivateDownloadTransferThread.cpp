// CActivateDownloadTransferThread: its life cycle (construction, start,
// the worker's body, stop, destruction) and the requests it makes of the
// activation manager and the retry scheduler.
#include "page/download/ActivateDownloadTransferThread.h"

#include <future>
#include <system_error>

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <boost/thread/locks.hpp>

#include "common/PropertyDataBase.h"
#include "common/UuidHelper.h"
#include "common/VeloLog.h"
#include "common/VeloTransferLog.h"
#include "notify/MFTManager.h"
#include "notify/RetryTransferManagerThread.h"
#include "page/download/DownloadActivation.h"
#include "service/VelosvcConfig.h"
#include "store/TransferInfoDBManager.h"
#include "transfer/job/TransferManagerBaseThread.h"
#include "transfer/model/DownloadFileInfo.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/TransferDownloadInfo.h"
#include "tray/VelotrayManager.h"

namespace {

// The job's worker runs with a small stack; they call no deep
// code of their own (the manager runs on its own threads).
constexpr size_t kWorkerStackBytes = 102400;

// A later run of the job (a resume after a pause) keeps its file list: the
// files it had begun continue from what their slices count as written. The
// schedule would otherwise cut their partial files to nothing while the
// slices still count their bytes, and those bytes would never be fetched
// again.
void ContinueBegunFiles(const CFileInfoList& list) {
  for (const auto& entry : list.GetFileInfoRange(0, static_cast<int>(list.GetListCount()))) {
    const auto file = boost::dynamic_pointer_cast<CDownloadFileInfo>(entry);
    if (file && file->IsFirstSchedule() && !file->IsTransferCompleted()) file->SetNeedNewTransfer(false);
  }
}

}  // namespace

CActivateDownloadTransferThread::CActivateDownloadTransferThread(boost::shared_ptr<CTransferBaseInfo> info)
    : transferInfo(std::move(info)),
      downloadInfo(boost::dynamic_pointer_cast<CTransferDownloadInfo>(transferInfo)),
      transferId(transferInfo ? transferInfo->GetTransferId() : std::string()),
      insertId(CreateUuidA()) {
  propertyData = CVelosvcConfig::GetInstance()->LoadJobOptions();
  // The job log fixes its folder from the options' transfer id when it is
  // made: without it the job's lines would go to the service's own files.
  propertyData->transferId = transferId;
  // Every line written with the job's options counts against the budget of
  // the account that asked for the job (none for the machine's own).
  if (transferInfo) propertyData->logAccount = CVeloLog::BudgetName(transferInfo->requester);
  transferLog = boost::make_shared<CVeloTransferLog>(false, propertyData);
}

CActivateDownloadTransferThread::~CActivateDownloadTransferThread() {
  EndRun();
  const auto store = CTransferInfoDBManager::GetInstance();
  store->CloseTransferDownloadFileInfoDB(transferId);
  store->CloseTransferDownloadFileSliceDB(transferId);
  if (workerThread.joinable()) workerThread.detach();
}

void CActivateDownloadTransferThread::EndRun() {
  if (runEnded.exchange(true)) return;
  CMFTManager::GetInstance()->SetEnableSend(true, transferId);
  StopTrayWatch();
  {
    boost::shared_ptr<boost::thread> watch;
    {
      boost::lock_guard<boost::mutex> lock(trayWatchLock);
      watch = trayWatchThread;
    }
    // The watch reads this object: it is gone before the object is.
    if (watch && watch->joinable()) {
      if (watch->get_id() != boost::this_thread::get_id())
        watch->join();
      else
        watch->detach();
    }
  }
  if (const auto running = GetManager(); running && IsRunning()) running->Stop(false);
  // The worker may still be returning from Entry after it asked for the
  // erase; it is gone before the members it reads.
  if (workerThread.joinable() && workerThread.get_id() != boost::this_thread::get_id()) workerThread.join();
}

// ---- run state ----

bool CActivateDownloadTransferThread::Start() {
  // A resumed job's earlier worker has ended (it no longer runs) but may
  // still be returning; the new run begins only after it is gone.
  WaitForExit();
  ResetTransfer();
  std::shared_ptr<CJobResourcePlan::Ticket> ticket;
  if (!CJobResourcePlan::Instance().TakeForRun(transferInfo->requester, RunCost(), ticket)) return false;
  {
    // Running from here on, as the activation manager reads it at once (a
    // resume or a page start right after this one must see a running job);
    // a stop before the worker's first step is still seen there.
    boost::lock_guard<boost::mutex> lock(runningLock);
    running = true;
    runTicket = ticket;
  }
  boost::thread::attributes attributes;
  attributes.set_stack_size(kWorkerStackBytes);
  try {
    // The job acts for the account whose page started it: every line it
    // writes counts against that account's log budget.
    workerThread = boost::thread(attributes, [this, account = propertyData->logAccount] {
      {
        const CVeloLog::AccountScope scope(account);
        Entry();
      }
      // The run no longer holds the log's files nor its share.
      if (transferLog) transferLog->CloseFiles();
      std::shared_ptr<CJobResourcePlan::Ticket> ended;
      boost::lock_guard<boost::mutex> lock(runningLock);
      ended.swap(runTicket);
    });
  } catch (const boost::thread_resource_error&) {
    boost::lock_guard<boost::mutex> lock(runningLock);
    running = false;
    runTicket.reset();
    return false;
  }
  return true;
}

void CActivateDownloadTransferThread::ResetTransfer() {
  MakePropertyData();
  SetRunning(false);
  {
    boost::lock_guard<boost::mutex> lock(stopLock);
    stopRequested = false;
    pauseRequested = false;
  }
  terminated = false;
  {
    boost::lock_guard<boost::mutex> lock(retryLock);
    socketErrorRetrying = false;
  }
  handedToTray = false;
  {
    boost::lock_guard<boost::mutex> lock(trayWatchLock);
    trayWatchStop = false;
  }
  {
    boost::lock_guard<boost::mutex> lock(socketErrorLock);
    socketErrorCount = 0;
    lastSocketErrorTime.reset();
  }
}

void CActivateDownloadTransferThread::WaitForExit() {
  if (workerThread.joinable() && workerThread.get_id() != boost::this_thread::get_id()) workerThread.join();
}

void CActivateDownloadTransferThread::SetRunning(bool value) {
  boost::lock_guard<boost::mutex> lock(runningLock);
  running = value;
}

bool CActivateDownloadTransferThread::IsRunning() const {
  boost::lock_guard<boost::mutex> lock(runningLock);
  return running;
}

bool CActivateDownloadTransferThread::IsStopRequested() const {
  boost::lock_guard<boost::mutex> lock(stopLock);
  return stopRequested;
}

bool CActivateDownloadTransferThread::IsPauseRequested() const {
  boost::lock_guard<boost::mutex> lock(stopLock);
  return pauseRequested;
}

std::wstring CActivateDownloadTransferThread::GetUserName() const {
  return transferInfo ? transferInfo->GetUserName() : std::wstring();
}

boost::shared_ptr<CTransferManagerBaseThread> CActivateDownloadTransferThread::GetManager() const {
  boost::lock_guard<boost::mutex> lock(managerLock);
  return manager;
}

void CActivateDownloadTransferThread::SetManager(boost::shared_ptr<CTransferManagerBaseThread> value) {
  boost::lock_guard<boost::mutex> lock(managerLock);
  manager = std::move(value);
}

// ---- the worker ----

namespace {

// The transfer's three stores are opened side by side, two of them on
// threads of their own. Making a new store file takes a few milliseconds of
// disk flushes (its first writes go through a rollback journal before it
// turns to WAL), and the job's first request waits for all three: one after
// the other they held a page's download back by 13-17 ms on a disk folder.
// Each kind of store has its own lock and file.
void OpenTransferStores(CTransferInfoDBManager& store, const std::string& transferId) {
  std::future<bool> slices, virtuals;
  try {
    slices = std::async(std::launch::async, [&] { return store.OpenTransferDownloadFileSliceDB(transferId); });
    virtuals = std::async(std::launch::async, [&] { return store.OpenVirtualFileInfoDB(transferId, false); });
  } catch (const std::system_error&) {
    // No thread to be had: what was not started is opened here.
  }
  store.OpenTransferDownloadFileInfoDB(transferId);
  if (slices.valid())
    slices.get();
  else
    store.OpenTransferDownloadFileSliceDB(transferId);
  if (virtuals.valid())
    virtuals.get();
  else
    store.OpenVirtualFileInfoDB(transferId, false);
}

}  // namespace

void CActivateDownloadTransferThread::LogEntry(const std::wstring& text) {
  CVeloLog log(false, propertyData);
  log.Write(4, 1, text);
}

void CActivateDownloadTransferThread::Entry() {
  SetRunning(true);
  if (IsStopRequested()) {
    SetRunning(false);
    EraseTransferThread();
    return;
  }
  handedToTray = CheckDownloadPath();
  if (handedToTray) {
    if (!transferInfo->monitorServer.empty() && transferInfo->useDb)
      CMFTManager::GetInstance()->AddMFTInfo(false, false, transferId);
    const bool taken = CVelotrayManager::GetInstance()->SendTransferStart(
        transferInfo->GetUserName(), transferInfo->transferInfoType, transferId, transferInfo->GetRequestParams(),
        transferInfo->origin, transferInfo->referer, transferInfo->isRetryTransfer,
        transferInfo->retryTransferCount, false, propertyData->GetLogLevel());
    if (taken) SetRunning(false);
    // The tray program runs the download from here on; the watch ends the
    // job when the user's tray goes away.
    StartTrayWatch();
    return;
  }
  LogEntry(L"CActivateDownloadTransferThread::Entry start\r\n");
  if (IsStopRequested()) {
    SetRunning(false);
    EraseTransferThread();
    return;
  }
  OpenTransferStores(*CTransferInfoDBManager::GetInstance(), transferId);
  const bool listKept = fileInfoList != nullptr;
  if (!ParseFileList()) {
    SetRunning(false);
    LogEntry(L"CActivateDownloadTransferThread MakeFileList Failed\r\n");
    EraseTransferThread();
    return;
  }
  if (listKept) ContinueBegunFiles(*fileInfoList);
  LogEntry(L"CActivateDownloadTransferThread CActivateDownloadTransferThread Start\r\n");
  ExecuteTransferThread();
  LogEntry(L"CActivateDownloadTransferThread CActivateDownloadTransferThread End\r\n");
  if (IsPauseRequested()) {
    // Saved before the job reads as not running: a resume may take the
    // request as soon as it does.
    transferInfo->isStopRetry = true;
    SaveTransferInfo();
    SetRunning(false);
    return;
  }
  SetRunning(false);
  EraseTransferThread();
}

void CActivateDownloadTransferThread::StopTransfer(bool pause, bool byCommand) {
  boost::lock_guard<boost::mutex> stop(stopLock);
  pauseRequested = pause;
  stopRequested = true;
  terminateByCommand = byCommand;
  if (!handedToTray) {
    const auto job = GetManager();
    if (job && IsRunning()) {
      job->Stop(pause);
    } else if (job && terminateByCommand) {
      SendMFTCancelStatus();
      EraseTransferThread();
    }
  } else {
    const auto mft = CMFTManager::GetInstance();
    if (!transferInfo->monitorServer.empty() && !mft->ExistTransferThread(transferId))
      mft->AddMFTInfo(false, false, transferId);
    const auto tray = CVelotrayManager::GetInstance();
    if (pause)
      tray->SendTransferPause(transferInfo->transferInfoType, transferInfo->GetUserName(), transferId);
    else
      tray->SendTransferCancel(transferInfo->transferInfoType, terminateByCommand, false,
                               transferInfo->GetUserName(), transferId);
  }
  CMFTManager::GetInstance()->SetEnableSend(true, transferId);
}

bool CActivateDownloadTransferThread::CheckModifiedFile(const std::wstring&, const std::wstring&, const std::wstring&,
                                                        const std::wstring&, uint64_t, int64_t, bool,
                                                        std::wstring&) {
  return false;
}

// ---- requests to the activation manager and the retry scheduler ----

void CActivateDownloadTransferThread::AddRetryTransfer() {
  CRetryTransferManagerThread::GetInstance()->AddRetryTransfer(transferInfo);
}

void CActivateDownloadTransferThread::EraseTransferThread() {
  if (const auto activation = GetDownloadActivation()) activation->PushEraseTransferThread(transferInfo);
}

void CActivateDownloadTransferThread::CancelTransfer() {
  bool byCommand = false;
  {
    boost::lock_guard<boost::mutex> lock(stopLock);
    byCommand = terminateByCommand;
  }
  if (const auto activation = GetDownloadActivation()) activation->PushDownloadCancel(transferInfo, byCommand, false);
}
