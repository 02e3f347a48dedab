#include "page/upload/WebpageUploadTransferThread.h"

#include <unistd.h>

#include <algorithm>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>

#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "common/StringTable.h"
#include "common/VeloLog.h"
#include "ecm/KarmoECMUploadManagerThread.h"
#include "notify/MFTManager.h"
#include "notify/MFTMessageJson.h"
#include "notify/SendLogTransferManager.h"
#include "remote/FileDBManager.h"
#include "store/TransferInfoDBManager.h"
#include "transfer/model/AdditionFileInfoQueue.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/ResumeListDomain.h"
#include "transfer/model/UploadFileInfo.h"
#include "transfer/model/WebpageTransferInfo.h"
#include "transfer/upload/UploadManagerThread.h"

using namespace boost::placeholders;

CWebpageUploadTransferThread::CWebpageUploadTransferThread(boost::shared_ptr<CWebpageTransferInfo> info)
    : CActivateTransferThread(info), pageInfo(info), addFilesQueue(boost::make_shared<WebpageFilesBatchQueue>()) {}

CWebpageUploadTransferThread::~CWebpageUploadTransferThread() {
  // The job is stopped and the worker joined here, while this object's
  // handlers and members still exist; the base would do it only after them.
  if (const auto job = GetManager(); job && IsRunning()) job->Stop(false);
  WaitForExit();
  EndBatches();
  if (addFilesThread.joinable()) addFilesThread.join();
  if (const auto queue = CurrentBatchQueue()) queue->Clear();
}

void CWebpageUploadTransferThread::Log(const std::wstring& text) {
  CVeloLog log(false, propertyData);
  log.Write(4, 1, text);
}

boost::shared_ptr<WebpageFilesBatchQueue> CWebpageUploadTransferThread::CurrentBatchQueue() const {
  boost::lock_guard<boost::mutex> lock(batchLock);
  return addFilesQueue;
}

void CWebpageUploadTransferThread::EndBatches() {
  if (const auto queue = CurrentBatchQueue()) queue->PushEndMarker();
}

void CWebpageUploadTransferThread::StopTransfer(bool pause) {
  CActivateTransferThread::StopTransfer(pause);
  EndBatches();
}

void CWebpageUploadTransferThread::InitStringTable() {
  if (!stringTable) stringTable = boost::make_shared<CStringTable>();
  // A table that does not parse leaves the built-in English texts.
  if (!pageInfo->resource.empty()) stringTable->LoadLanguage(pageInfo->language, pageInfo->resource);
}

void CWebpageUploadTransferThread::ResetTransfer() {
  CActivateTransferThread::ResetTransfer();
  SetWebpageTransferState(kReady);
  maxReportedBytes = 0;
  lastReportedSpeed = 0;
  {
    boost::lock_guard<boost::mutex> lock(pollLock);
    statePolled = false;
  }
  {
    boost::lock_guard<boost::mutex> lock(eraseLock);
    finalStateReported = false;
    eraseRequested = false;
  }
  stopRetrying = false;
  handedToTray = false;
}

void CWebpageUploadTransferThread::MakePropertyData() {
  CActivateTransferThread::MakePropertyData();
  CPropertyDataBase& options = *propertyData;
  const CWebpageTransferInfo& request = *pageInfo;
  // A page upload decides slicing and the verification text itself.
  options.nonSliceTransfer = false;
  options.verifyKey.clear();
  options.isEncryptMetaDataV2 = request.encryptMetaDataV2;
  options.socketTimeoutSecond = request.socketTimeoutSecond;
  options.socketTimeoutSecondsPerBytes = request.socketTimeoutSecondsPerBytes;
  options.socketTimeoutBytes = request.socketTimeoutBytes;
  options.karmoECMUploadInfo = request.karmoECMUpload;
  options.hideClientPath = request.hideClientPath;
  if (request.virtualTransfer) {
    options.disableClientIO = true;
    options.disableServerIO = true;
    options.disableDB = true;
  }
  // The run's threads are planned: no more sessions than its plan, which
  // covers what a growing job may reach.
  options.maxSessionCount = options.optimizationSession
                                ? CJobResourcePlan::kMaxSessions
                                : std::clamp(options.usc, 1, CJobResourcePlan::kMaxSessions);
}

bool CWebpageUploadTransferThread::KeepsRows() const { return pageInfo->useDb && !pageInfo->massFileTransfer; }

namespace {

// A job that runs with its store switched off (a virtual transfer) reports
// no file's progress: a file row stored when the file was listed would keep
// its first state, and the end results, which read the stored rows first,
// would show every file still waiting. Such a job keeps no file rows.
bool StoreSwitchedOff(const boost::shared_ptr<CPropertyDataBase>& options) { return options && options->disableDB; }

}  // namespace

bool CWebpageUploadTransferThread::LoadTransferFileInfo(boost::shared_ptr<CFileInfo> file) {
  if (!propertyData) return false;
  const auto upload = boost::dynamic_pointer_cast<CUploadFileInfo>(file);
  if (!upload) return false;
  if (propertyData->isResume && KeepsRows() && !StoreSwitchedOff(propertyData) &&
      store->SelectTransferFileInfo(transferId, upload))
    return true;
  SaveTransferFileInfo(upload);
  return false;
}

bool CWebpageUploadTransferThread::SaveTransferFileInfo(boost::shared_ptr<CTransferFileInfo> file) {
  return KeepsRows() && !StoreSwitchedOff(propertyData) ? CActivateTransferThread::SaveTransferFileInfo(file) : true;
}

bool CWebpageUploadTransferThread::SaveTransferFileSlices(boost::shared_ptr<CTransferFileInfo> file) {
  return KeepsRows() && !StoreSwitchedOff(propertyData) ? CActivateTransferThread::SaveTransferFileSlices(file)
                                                        : true;
}

bool CWebpageUploadTransferThread::SaveTransferFileSlice(boost::shared_ptr<CTransferFileInfo> file,
                                                         boost::shared_ptr<CFileSlice> slice) {
  return KeepsRows() && !StoreSwitchedOff(propertyData) ? CActivateTransferThread::SaveTransferFileSlice(file, slice)
                                                        : true;
}

// ---- the worker ----

void CWebpageUploadTransferThread::Entry() {
  listedFileCount = 0;
  listTotalFileCount = 0;
  SetRunning(true);
  SetTransferPhase(L"transferPreparation", L"", L"");
  // Every way out ends the batches of this run, so that the add-files
  // worker never waits on a job that is over, and lets go of what the run
  // held before the job reads as ended.
  const auto leave = [this](bool erase) {
    ReleaseRunHoldings();
    SetRunning(false);
    if (erase) EraseTransferThread();
  };
  if (IsStopRequested()) return leave(true);
  trayTransfer = CheckSourceFiles();
  // The tray runs the job: no job manager here. The accepted thread stays
  // running; a refused one has nothing left to run.
  if (trayTransfer) {
    if (HandOverToTray()) return;
    return leave(true);
  }
  InitStringTable();
  Log(L"CWebpageUploadTransferThread::Entry start\r\n");
  if (IsStopRequested()) return leave(true);
  SetTransferPhase(L"makeTransferList", L"", L"");
  // A job that keeps its rows cannot run without them: a run whose stores
  // did not open (the service out of descriptors, say) ends in error at
  // its start rather than send files it cannot keep track of.
  storesFailed = !OpenTransferStores() && KeepsRows() && !StoreSwitchedOff(propertyData);
  // The schedule's registry: which files of its folders are new, and the
  // rows of those sent.
  OpenRequestSchedule();

  // A resumed run: the earlier run's batches ended with it; the batches of
  // this run go through a fresh queue.
  if (addFilesThread.joinable()) addFilesThread.join();
  {
    boost::lock_guard<boost::mutex> lock(batchLock);
    if (addFilesQueue->IsClosed()) addFilesQueue = boost::make_shared<WebpageFilesBatchQueue>();
  }
  // The lists exist before the worker starts, so a batch that comes at
  // once finds them.
  const bool resumed = fileInfoList && additionQueue;
  CreateLists();
  try {
    addFilesThread = boost::thread([this, queue = CurrentBatchQueue(), account = CVeloLog::ThreadAccount()] {
      const CVeloLog::AccountScope scope(account);
      AddFilesWorker(queue);
    });
  } catch (const boost::thread_resource_error&) {
    // Without the worker no later batch can join: the batches end here.
    EndBatches();
  }

  const bool lastFiles = pageInfo->lastFiles;
  bool listed = true;
  if (resumed) {
    // The list holds the request's own files already; the file-info
    // thread's queue opens again.
    additionQueue->SetStop(false);
  } else {
    listed = ParseFileList(pageInfo->GetFilesJson(), lastFiles);
  }
  if (!listed) {
    Log(L"CWebpageUploadTransferThread MakeFileList Failed\r\n");
    return leave(true);
  }
  if (lastFiles) EndBatches();

  SetTransferPhase(L"finishTransferList", L"", L"");
  Log(L"CWebpageUploadTransferThread ExecuteTransferThread Start\r\n");
  ExecuteTransferThread();
  Log(L"CWebpageUploadTransferThread ExecuteTransferThread End\r\n");
  // A paused thread stays registered: the page still reads its state and
  // may resume the transferId.
  leave(!IsPauseRequested());
}

void CWebpageUploadTransferThread::ExecuteTransferThread() {
  if (IsStopRequested()) return;
  CWebpageTransferInfo& request = *pageInfo;
  if (request.retryTransferCount > 0) request.isRetryTransfer = true;
  const bool isRetry = request.isRetryTransfer;
  if (IsStopRequested()) return;
  request.InitTransferTimes();
  propertyData->firstTransferTime = request.firstTransferTime;
  if (!request.monitorServer.empty() && request.useDb) {
    CMFTManager::GetInstance()->SavePropertyData(false, transferId, propertyData);
    CMFTManager::GetInstance()->AddMFTInfo(false, false, transferId);
  }

  boost::shared_ptr<CUploadManagerThread> job;
  if (request.karmoECM)
    job = boost::make_shared<CKarmoECMUploadManagerThread>(propertyData, fileInfoList, additionQueue,
                                                           karmoAdditionQueue, stringTable);
  else
    job = boost::make_shared<CUploadManagerThread>(propertyData, fileInfoList, additionQueue, stringTable);

  const boost::shared_ptr<CFileInfoList> list = fileInfoList;
  job->SetFileCompleteCallback(boost::bind(&CActivateTransferThread::SendFileTransferCompleted, this, _1));
  job->fileStatusCallback = boost::bind(&CActivateTransferThread::SaveTransferFileInfo, this, _1);
  job->fileProgressCallback = boost::bind(&CActivateTransferThread::SaveTransferFileSlices, this, _1);
  job->SetSliceTransferredCallback(boost::bind(&CActivateTransferThread::SaveTransferFileSlice, this, _1, _2));
  job->SetSaveFileCallback(boost::bind(&CActivateTransferThread::LoadStoredSlice, this, _1, _2));
  job->SetMFTReportCallback(boost::bind(&CActivateTransferThread::SendMFTInfo, this, _1));
  job->SetTransferStartCallback(boost::bind(&CActivateTransferThread::CallbackTransferStart, this));
  job->SetTransferCompleteCallback(boost::bind(&CActivateTransferThread::CallbackTransferCompleted, this, list));
  job->SetTransferErrorCallback(boost::bind(&CActivateTransferThread::CallbackTransferError, this, list));
  job->SetTransferCancelCallback(boost::bind(&CActivateTransferThread::CallbackTransferCancel, this, list));
  job->SetErrorReportCallback(boost::bind(&CActivateTransferThread::OnSocketError, this, _1));
  job->SetTransferResultCallback(boost::bind(&CActivateTransferThread::MakeFileResult, this));
  job->transferPauseCallback = boost::bind(&CWebpageUploadTransferThread::OnTransferPause, this, list);
  job->SetTransferPhaseCallback([this](int phase) {
    OnTransferPhase(phase);
    return 0;
  });
  job->SetCheckTimeoutCallback([this](CTransferProgress&) { OnCheckTimeout(); });
  job->proxyLookupCallback = [this](const std::wstring& url) { return GetProxyUrlList(url); };

  if (!InstallManager(job)) return;
  if (!job->Start(isRetry, false)) return;
  job->ReleaseRun();
}

void CWebpageUploadTransferThread::ReleaseRunHoldings() {
  EndBatches();
  // The add-files worker writes the later batches' rows: it is gone before
  // the stores close.
  if (addFilesThread.joinable()) addFilesThread.join();
  CloseOwnTransferStores();
  transferLog->CloseFiles();
}

std::optional<CJobResourcePlan::Cost> CWebpageUploadTransferThread::RunCost() const {
  return CJobResourcePlan::UploadRun(propertyData->maxSessionCount);
}

// ---- the end handlers ----

void CWebpageUploadTransferThread::WriteResumeRow() {
  if (!KeepsRows()) return;
  const std::wstring files = WJsonToText(pageInfo->GetFilesJson());
  // Kept under the page's site only (a domain the page may not use keeps
  // nothing).
  const std::string site = ResumeListDomain(pageInfo->origin, pageInfo->GetDomain());
  if (site.empty()) return;
  store->UpsertDomainInfo(site, transferId, files, pageInfo->GetResumeId(), pageInfo->GetUserName(),
                          pageInfo->isUpload);
  // A row this transfer's bare host kept before, without a site, gives way
  // to it.
  if (site != pageInfo->GetDomain())
    store->DeleteDomainInfoOfTransfer(pageInfo->GetDomain(), pageInfo->GetResumeId(), pageInfo->GetUserName(),
                                      pageInfo->isUpload, transferId);
}

bool CWebpageUploadTransferThread::CallbackTransferStart() {
  // Refused: the run ends in error before it sends anything.
  if (storesFailed) return false;
  boost::lock_guard<boost::mutex> lock(stateLock);
  webpageTransferState = kTransferring;
  // The page's resume list offers the transfer again from here on.
  WriteResumeRow();
  return true;
}

void CWebpageUploadTransferThread::CallbackTransferCompleted(boost::shared_ptr<CFileInfoList> list) {
  const std::wstring result = MakeResultJson(list, false);
  {
    boost::lock_guard<boost::mutex> lock(resultLock);
    completeResultJson = result;
  }
  StartRequestSchedule();
  SetWebpageTransferState(kComplete);
  RemoveGeneratedFiles();
}

void CWebpageUploadTransferThread::CallbackTransferCancel(boost::shared_ptr<CFileInfoList> list) {
  // A cancelled transfer stays on the page's resume list.
  WriteResumeRow();
  const std::wstring result = MakeResultJson(list, true);
  {
    boost::lock_guard<boost::mutex> lock(resultLock);
    cancelResultJson = result;
  }
  SetWebpageTransferState(kCancel);
  RemoveGeneratedFiles();
}

void CWebpageUploadTransferThread::CallbackTransferError(boost::shared_ptr<CFileInfoList> list) {
  WriteResumeRow();
  const std::wstring result = MakeResultJson(list, true);
  {
    boost::lock_guard<boost::mutex> lock(resultLock);
    errorResultJson = result;
  }
  {
    boost::lock_guard<boost::mutex> lock(stateLock);
    webpageTransferState = kError;
    // A list over its file-count or size limit fails again however often
    // it is retried.
    if (list && list->isLimitExceeded) stopRetrying = true;
  }
  const auto job = GetManager();
  const std::wstring logPath = job ? job->GetTransferLogPath() : std::wstring();
  CSendLogTransferManager::GetInstance()->UpsertLogInfo(transferId, pageInfo->sendLogUrl, logPath);
}

std::wstring CWebpageUploadTransferThread::GetResultJson(int state) const {
  boost::lock_guard<boost::mutex> lock(resultLock);
  switch (state) {
    case kComplete:
      return completeResultJson;
    case kCancel:
      return cancelResultJson;
    case kPause:
      return pauseResultJson;
    case kError:
      return errorResultJson;
    default:
      return {};
  }
}
