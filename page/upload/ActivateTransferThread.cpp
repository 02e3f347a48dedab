#include "page/upload/ActivateTransferThread.h"

#include <unistd.h>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <boost/thread/locks.hpp>

#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "common/StringTable.h"
#include "common/UuidHelper.h"
#include "common/VeloLog.h"
#include "common/VeloTransferLog.h"
#include "notify/MFTManager.h"
#include "notify/MFTMessageJson.h"
#include "notify/RetryTransferManagerThread.h"
#include "page/upload/ActivateTransferManagerThread.h"
#include "remote/FileDBManager.h"
#include "service/VelosvcConfig.h"
#include "store/TransferInfoDBManager.h"
#include "transfer/job/MFTTransferInfo.h"
#include "transfer/job/TransferProgress.h"
#include "transfer/model/AdditionFileInfoQueue.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/FileSlice.h"
#include "transfer/model/MergeUploadFileInfo.h"
#include "transfer/model/TransferErrorInfo.h"
#include "transfer/model/TransferInfo.h"
#include "transfer/model/UploadFileInfo.h"
#include "transfer/upload/MergeUploadManagerThread.h"
#include "transfer/upload/UploadManagerThread.h"
#include "tray/VelotrayManager.h"

using namespace boost::placeholders;

CActivateTransferThread::CActivateTransferThread(boost::shared_ptr<CTransferInfo> info)
    : transferInfo(std::move(info)),
      store(CTransferInfoDBManager::GetInstance()),
      transferId(transferInfo ? transferInfo->GetTransferId() : std::string()),
      insertId(CreateUuidA()),
      requesterRef(!transferInfo || transferInfo->requester.IsService()
                       ? nullptr
                       : std::make_shared<const velo::platform::FileAccount>(transferInfo->requester)) {
  if (transferInfo) requestParams = transferInfo->GetRequestParams();
  propertyData = LoadDefaultOptions();
  // The job log fixes its folder from the options' transfer id when it is
  // made: without it the job's lines would go to the service's own files.
  propertyData->transferId = transferId;
  // Every line written with the job's options counts against the budget of
  // the account that asked for the job (none for the machine's own).
  propertyData->logAccount = CVeloLog::BudgetName(Requester());
  transferLog = boost::make_shared<CVeloTransferLog>(false, propertyData);
  entryOffsets.push_back(0);
}

velo::platform::FileAccount CActivateTransferThread::Requester() const {
  return requesterRef ? *requesterRef : velo::platform::FileAccount::Service();
}

CActivateTransferThread::~CActivateTransferThread() {
  CMFTManager::GetInstance()->SetEnableSend(true, transferId);
  if (const auto running = GetManager(); running && IsRunning()) running->Stop(false);
  WaitForExit();
  StopTrayWatcher();
  JoinTrayWatcher();
  CloseOwnTransferStores();
  store->RemoveVirtualFileInfoDB(transferId);
  // The archive holds the user's files; it is not kept past its job.
  if (!archivePath.empty()) ::unlink(WideToUtf8(archivePath).c_str());
  if (!archiveFolder.empty()) ::rmdir(WideToUtf8(archiveFolder).c_str());
}

boost::shared_ptr<CPropertyDataBase> CActivateTransferThread::LoadDefaultOptions() {
  return CVelosvcConfig::GetInstance()->LoadJobOptions();
}

bool CActivateTransferThread::OpenTransferStores() {
  storesOpen = true;
  const bool files = store->OpenTransferUploadFileInfoDB(transferId);
  const bool slices = store->OpenTransferUploadFileSliceDB(transferId);
  return files && slices;
}

void CActivateTransferThread::CloseTransferStores() {
  storesOpen = false;
  store->CloseTransferUploadFileInfoDB(transferId);
  store->CloseTransferUploadFileSliceDB(transferId);
}

void CActivateTransferThread::CloseOwnTransferStores() {
  if (storesOpen.exchange(false)) CloseTransferStores();
}

// ---- run state ----

bool CActivateTransferThread::Start() {
  // A resumed thread's earlier worker has ended (it no longer runs) but may
  // still be returning; the new run begins only after it is gone.
  WaitForExit();
  ResetTransfer();
  std::shared_ptr<CJobResourcePlan::Ticket> ticket;
  if (!CJobResourcePlan::Instance().TakeForRun(transferInfo->requester, RunCost(), ticket)) return false;
  {
    // Running from here on, so that a stop before the worker's first step
    // is handled as one of a running job (Entry then sees it and ends).
    boost::lock_guard<boost::mutex> lock(runningLock);
    running = true;
    runTicket = ticket;
  }
  try {
    // The job acts for the account whose page (or program) started it:
    // every line it writes counts against that account's log budget.
    workerThread = boost::thread([this, account = propertyData->logAccount] {
      const CVeloLog::AccountScope scope(account);
      RunWorker();
    });
  } catch (const boost::thread_resource_error&) {
    boost::lock_guard<boost::mutex> lock(runningLock);
    running = false;
    runTicket.reset();
    return false;
  }
  return true;
}

void CActivateTransferThread::RunWorker() {
  Entry();
  std::shared_ptr<CJobResourcePlan::Ticket> ticket;
  {
    boost::lock_guard<boost::mutex> lock(runningLock);
    ticket.swap(runTicket);
  }
}

void CActivateTransferThread::ResetTransfer() {
  MakePropertyData();
  {
    boost::lock_guard<boost::mutex> lock(stopLock);
    stopRequested = false;
    pauseRequested = false;
    endReported = false;
  }
  SetRunning(false);
  terminated = false;
  {
    boost::lock_guard<boost::mutex> lock(socketErrorLock);
    socketErrorRetrying = false;
  }
  trayTransfer = false;
  {
    boost::lock_guard<boost::mutex> lock(trayWatchLock);
    trayWatchStop = false;
  }
  {
    boost::lock_guard<boost::mutex> lock(socketErrorTimeLock);
    socketErrorCount = 0;
  }
  archiveSize = 0;
  entrySizes.clear();
  entryPaths.clear();
  entryNames.clear();
  entryOffsets.assign(1, 0);
}

bool CActivateTransferThread::IsRunning() const {
  boost::lock_guard<boost::mutex> lock(runningLock);
  return running;
}

void CActivateTransferThread::SetRunning(bool value) {
  boost::lock_guard<boost::mutex> lock(runningLock);
  running = value;
}

bool CActivateTransferThread::IsStopRequested() const {
  boost::lock_guard<boost::mutex> lock(stopLock);
  return stopRequested;
}

bool CActivateTransferThread::IsPauseRequested() const {
  boost::lock_guard<boost::mutex> lock(stopLock);
  return pauseRequested;
}

bool CActivateTransferThread::SetSocketErrorRetrying(bool value) {
  boost::lock_guard<boost::mutex> lock(socketErrorLock);
  if (!value) {
    socketErrorRetrying = false;
    return false;
  }
  if (socketErrorRetrying) return false;
  socketErrorRetrying = true;
  return true;
}

void CActivateTransferThread::WaitForExit() {
  if (workerThread.joinable() && workerThread.get_id() != boost::this_thread::get_id()) workerThread.join();
}

std::string CActivateTransferThread::GetTransferId() const { return transferId; }

boost::shared_ptr<CTransferManagerBaseThread> CActivateTransferThread::GetManager() const {
  boost::lock_guard<boost::mutex> lock(managerLock);
  return manager;
}

// ---- the worker ----

void CActivateTransferThread::LogEntry(const std::wstring& text) {
  CVeloLog log(false, propertyData);
  log.Write(4, 1, text);
}

void CActivateTransferThread::Entry() {
  SetRunning(true);
  if (IsStopRequested()) {
    SetRunning(false);
    EraseTransferThread();
    return;
  }
  trayTransfer = CheckSourceFiles();
  if (trayTransfer) {
    // The user's tray program runs the transfer; this thread only follows
    // it until the tray reports or is gone.
    if (!SendTransferToTray(transferInfo->retryTransferCount)) SetRunning(false);
    StartTrayWatcher();
    return;
  }
  LogEntry(L"CActivateTransferThread::Entry start\r\n");
  if (IsStopRequested()) {
    SetRunning(false);
    EraseTransferThread();
    return;
  }
  OpenTransferStores();
  OpenRequestSchedule();
  if (transferInfo->newRelayTransfer) store->OpenSendRelayFileSliceDB(transferId);
  if (!transferInfo->lastFolderMonitoringUrl.empty()) store->OpenLastFolderDB(transferId);

  if (!ParseFileList(transferInfo->GetFilesJson(), true)) {
    SetRunning(false);
    LogEntry(L"CActivateTransferThread MakeFileList Failed\r\n");
    EraseTransferThread();
    return;
  }
  // The archive of a compressed job is complete by now.
  entrySizes.clear();
  entryOffsets.clear();
  entryPaths.clear();
  entryNames.clear();
  LogEntry(L"CActivateTransferThread CUploadManagerThread Start\r\n");
  ExecuteTransferThread();
  LogEntry(L"CActivateTransferThread CUploadManagerThread End\r\n");
  if (IsPauseRequested()) {
    // Saved before the thread reads as not running: a resume may take the
    // request as soon as it does.
    transferInfo->isStopRetry = true;
    SaveTransferInfo();
    SetRunning(false);
    return;
  }
  SetRunning(false);
  EraseTransferThread();
}

void CActivateTransferThread::ExecuteTransferThread() {
  if (IsStopRequested()) return;
  transferInfo->isSentFileInfoList = transferInfo->useDb ? store->IsSentFileInfoList(transferId) : false;
  transferInfo->InitTransferTimes();
  // The job's start report names when the transfer first ran.
  propertyData->firstTransferTime = transferInfo->firstTransferTime;
  SaveTransferInfo();
  if (transferInfo->retryTransferCount > 0) transferInfo->isRetryTransfer = true;
  const bool isRetry = transferInfo->isRetryTransfer;
  if (IsStopRequested()) return;
  if (!transferInfo->monitorServer.empty() && transferInfo->useDb) {
    CMFTManager::GetInstance()->SavePropertyData(false, transferId, propertyData);
    CMFTManager::GetInstance()->AddMFTInfo(false, false, transferId);
  }

  boost::shared_ptr<CUploadManagerThread> job;
  const auto messages = boost::make_shared<CStringTable>();
  if (transferInfo->mergeTransfer) {
    auto merged = boost::make_shared<CMergeUploadFileInfo>();
    merged->SetUrl(transferInfo->transferServer);
    merged->SetUniqueId(transferId);
    merged->SetTempFileName(transferId);
    merged->SetFilePath(Utf8ToWide(transferId));
    merged->SetFileName(Utf8ToWide(transferId));
    merged->SetUsePresignedUrl(transferInfo->isSliceTransfer);
    job = boost::make_shared<CMergeUploadManagerThread>(merged, propertyData, fileInfoList, additionQueue, messages);
  } else {
    job = boost::make_shared<CUploadManagerThread>(propertyData, fileInfoList, additionQueue, messages);
  }

  // Each handler is bound to this object, so a derived thread's own
  // versions run; the end handlers get the job's list as it is now.
  const boost::shared_ptr<CFileInfoList> list = fileInfoList;
  job->SetTransferStartCallback(boost::bind(&CActivateTransferThread::CallbackTransferStart, this));
  job->SetErrorReportCallback(boost::bind(&CActivateTransferThread::OnSocketError, this, _1));
  job->SetTransferCompleteCallback(boost::bind(&CActivateTransferThread::CallbackTransferCompleted, this, list));
  job->SetTransferErrorCallback(boost::bind(&CActivateTransferThread::CallbackTransferError, this, list));
  job->SetTransferCancelCallback(boost::bind(&CActivateTransferThread::CallbackTransferCancel, this, list));
  job->SetFileCompleteCallback(boost::bind(&CActivateTransferThread::SendFileTransferCompleted, this, _1));
  job->SetCheckTimeoutCallback([this](CTransferProgress&) { SendTransferStatus(); });
  job->fileStatusCallback = boost::bind(&CActivateTransferThread::SaveTransferFileInfo, this, _1);
  job->fileProgressCallback = boost::bind(&CActivateTransferThread::SaveTransferFileSlices, this, _1);
  job->SetSliceTransferredCallback(boost::bind(&CActivateTransferThread::SaveTransferFileSlice, this, _1, _2));
  job->SetSaveFileCallback(boost::bind(&CActivateTransferThread::LoadStoredSlice, this, _1, _2));
  job->uploadSliceCompletedCallback = boost::bind(&CActivateTransferThread::SaveRelayFileSlice, this, _1, _2);
  job->SetMFTReportCallback(boost::bind(&CActivateTransferThread::SendMFTInfo, this, _1));
  job->SetTransferResultCallback(boost::bind(&CActivateTransferThread::MakeFileResult, this));
  job->transferEndCallback = [] {};
  job->transfersRunningCallback = boost::bind(&CActivateTransferThread::AddRelayFileList, this);
  job->proxyLookupCallback = [this](const std::wstring& url) { return GetProxyUrlList(url); };

  if (!InstallManager(job)) return;
  if (!job->Start(isRetry, true)) return;
  job->ReleaseRun();
}

bool CActivateTransferThread::InstallManager(const boost::shared_ptr<CTransferManagerBaseThread>& job) {
  // A stop that came while the job was being made is seen here; one that
  // comes later finds the job in `manager` and stops it.
  boost::lock_guard<boost::mutex> stop(stopLock);
  if (stopRequested) return false;
  boost::lock_guard<boost::mutex> lock(managerLock);
  manager = job;
  return true;
}

void CActivateTransferThread::ResetSocketErrorCount() {
  boost::lock_guard<boost::mutex> lock(socketErrorTimeLock);
  socketErrorCount = 0;
}

int32_t CActivateTransferThread::CountSocketError(int32_t intervalSeconds) {
  boost::lock_guard<boost::mutex> lock(socketErrorTimeLock);
  const boost::posix_time::ptime now = boost::posix_time::microsec_clock::universal_time();
  if (lastSocketErrorTime.is_not_a_date_time() ||
      (now - lastSocketErrorTime).total_milliseconds() >= static_cast<int64_t>(intervalSeconds) * 1000) {
    ++socketErrorCount;
    lastSocketErrorTime = now;
  }
  return socketErrorCount;
}

void CActivateTransferThread::StopTransfer(bool pause) {
  boost::lock_guard<boost::mutex> stop(stopLock);
  pauseRequested = pause;
  stopRequested = true;
  cancelNotify = true;
  boost::shared_ptr<CTransferManagerBaseThread> job;
  {
    boost::lock_guard<boost::mutex> lock(managerLock);
    job = manager;
  }
  if (trayTransfer) {
    // The tray runs the job: it is told, and its status messages leave
    // through the transfer's MFT sender.
    const auto mft = CMFTManager::GetInstance();
    if (!transferInfo->monitorServer.empty() && !mft->ExistTransferThread(transferId))
      mft->AddMFTInfo(false, false, transferId);
    const auto tray = CVelotrayManager::GetInstance();
    if (pause)
      tray->SendTransferPause(transferInfo->transferInfoType, transferInfo->GetUserName(), transferId);
    else
      tray->SendTransferCancel(transferInfo->transferInfoType, true, false, transferInfo->GetUserName(), transferId);
  } else if (job) {
    if (IsRunning()) {
      job->Stop(pause);
    } else {
      // A job that reported its own end asked for this cancel only to be
      // let go (CancelTransfer); a cancel status after its completion
      // would tell the MFT server the finished transfer was cancelled.
      if (!endReported) SendMFTCancelStatus();
      EraseTransferThread();
    }
  }
  CMFTManager::GetInstance()->SetEnableSend(true, transferId);
}

bool CActivateTransferThread::OnSocketError(TransferErrorInfo& error) {
  const auto job = GetManager();
  if (error.flag1 && error.retryCount >= socketErrorCount) {
    if (!SetSocketErrorRetrying(true)) return false;
    CountSocketError(error.retryDelay);
    // Cleared before the answer is given: a report that met the flag set
    // waits for this answer, and one that comes after it finds the flag
    // clear, so none waits for an answer that never comes.
    SetSocketErrorRetrying(false);
    if (job) job->SetErrorStop(true);
    return true;
  }
  if (error.flag4) {  // the stop-retry flag
    transferInfo->retryTransferCount = 999999;
    transferInfo->isStopRetry = true;
    SaveTransferInfo();
  }
  if (job) job->SetErrorStop(false);
  return true;
}

std::vector<std::wstring> CActivateTransferThread::GetProxyUrlList(const std::wstring& url) {
  return CVelotrayManager::GetInstance()->GetProxyUrlList(transferInfo->GetUserName(), url);
}

// ---- requests to the activation manager and the retry scheduler ----

void CActivateTransferThread::CancelTransfer() {
  bool notify = false;
  {
    boost::lock_guard<boost::mutex> lock(stopLock);
    notify = cancelNotify;
    endReported = true;
  }
  // Current, not GetInstance: a job ending after the service stopped the
  // manager must not start its thread again.
  if (const auto activation = CActivateTransferManagerThread::Current())
    activation->PushUploadCancel(transferInfo, notify, false);
}

void CActivateTransferThread::EraseTransferThread() {
  if (const auto activation = CActivateTransferManagerThread::Current())
    activation->PushEraseTransferThread(transferInfo);
}

void CActivateTransferThread::AddRetryTransfer() {
  CRetryTransferManagerThread::GetInstance()->AddRetryTransfer(transferInfo);
}

void CActivateTransferThread::Terminate() {
  terminated = true;
  EraseTransferThread();
}

// ---- store writes ----

void CActivateTransferThread::SaveTransferInfo() {
  if (transferInfo->useDb) store->ReplaceTransferBaseInfo(transferInfo);
}

bool CActivateTransferThread::SendMFTInfo(boost::shared_ptr<CMFTTransferInfo> message) {
  if (!message) return false;
  if (message->jsonText.empty()) message->jsonText = MakeMFTMessageJson(*message);
  message->transferId = transferId;
  const auto mft = CMFTManager::GetInstance();
  // The sender's poller drops the settings of a transfer with no stored
  // message left; a reporting job whose sender has gone stores them again,
  // so the message it adds can still be sent.
  if (!transferInfo->monitorServer.empty() && transferInfo->useDb && !mft->ExistTransferThread(transferId))
    mft->SavePropertyData(false, transferId, propertyData);
  if (!mft->InsertMFTInfo(message)) return false;
  mft->AddMFTInfo(false, false, transferId);
  return true;
}

void CActivateTransferThread::SendMFTCancelStatus() {
  auto message = boost::make_shared<CMFTTransferStatusInfo>(true);
  message->action = MFT_ACTION_TRANSFER_CANCEL;
  message->transferStatus = CMFTTransferStatusInfo::kCancel;
  // The thread's own id: a thread made only to report a cancel has not
  // built its options, whose transferId is still empty.
  message->transferId = transferId;
  message->jsonText = MakeMFTMessageJson(*message);
  SendMFTInfo(message);
}

std::vector<boost::shared_ptr<CTransferFileInfo>> CActivateTransferThread::LoadStoredFilePage(int limit, int offset) {
  std::vector<boost::shared_ptr<CTransferFileInfo>> files;
  if (!transferInfo->useDb) return files;
  for (const auto& file : store->SelectTransferFileInfoPage(transferId, insertId, offset, limit)) files.push_back(file);
  return files;
}

int CActivateTransferThread::GetStoredFileCount() {
  return transferInfo->useDb ? store->GetTransferFileInfoCount(transferId, insertId) : 0;
}

void CActivateTransferThread::RemoveTransferState() {
  if (!transferInfo->useDb) return;
  store->RemoveVirtualFileInfoDB(transferId);
  store->RemoveTransferUploadFileInfoDB(transferId);
  store->RemoveTransferUploadFileSliceDB(transferId);
  store->DeleteTransferInfo(transferId);
}

boost::shared_ptr<CFileSlice> CActivateTransferThread::LoadStoredSlice(boost::shared_ptr<CTransferFileInfo> file,
                                                                       uint64_t startOffset) {
  if (!transferInfo->useDb) return {};
  return store->SelectTransferFileSlice(transferId, file, startOffset);
}

bool CActivateTransferThread::SaveRelayFileSlice(boost::shared_ptr<CTransferFileInfo> file,
                                                 boost::shared_ptr<CFileSlice> slice) {
  if (!transferInfo->useDb) return false;
  return store->UpsertSendRelayFileSlice(transferId, file, slice, propertyData->GetIntegritySlice());
}

bool CActivateTransferThread::SaveTransferFileInfo(boost::shared_ptr<CTransferFileInfo> file) {
  if (!transferInfo->useDb) return false;
  const auto upload = boost::dynamic_pointer_cast<CUploadFileInfo>(file);
  return upload && store->UpsertTransferFileInfo(transferId, insertId, upload);
}

bool CActivateTransferThread::SaveTransferFileSlices(boost::shared_ptr<CTransferFileInfo> file) {
  if (!transferInfo->useDb) return false;
  return store->SaveTransferFileSlices(transferId, file);
}

bool CActivateTransferThread::SaveTransferFileSlice(boost::shared_ptr<CTransferFileInfo> file,
                                                    boost::shared_ptr<CFileSlice> slice) {
  if (!transferInfo->useDb) return false;
  return store->UpsertTransferFileSlice(transferId, file, slice);
}
