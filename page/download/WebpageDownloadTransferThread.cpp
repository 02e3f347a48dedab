// CWebpageDownloadTransferThread: the worker that refuses a page download
// or hands it to the user's tray program, the job options it hands over,
// and what the page and the activation manager read of the job.
#include "page/download/WebpageDownloadTransferThread.h"

#include <algorithm>
#include <array>

#include <boost/pointer_cast.hpp>
#include <boost/thread/locks.hpp>

#include "common/JsonValue.h"
#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "common/SystemFileHelper.h"
#include "common/SystemHelper.h"
#include "common/VeloLog.h"
#include "common/VeloTransferLog.h"
#include "service/VelosvcConfig.h"
#include "notify/MFTManager.h"
#include "store/TransferInfoDBManager.h"
#include "transfer/model/WebpageDownloadTransferInfo.h"
#include "tray/VelotrayManager.h"

namespace {

using Allocator = WJsonDocument::AllocatorType;

WJsonValue Text(const std::wstring& text, Allocator& allocator) {
  return WJsonValue(text.c_str(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

void Add(WJsonValue& object, const wchar_t* name, WJsonValue value, Allocator& allocator) {
  object.AddMember(WJsonValue(name, allocator), value, allocator);
}

}  // namespace

CWebpageDownloadTransferThread::CWebpageDownloadTransferThread(boost::shared_ptr<CTransferBaseInfo> info)
    : CActivateDownloadTransferThread(std::move(info)),
      pageInfo(boost::dynamic_pointer_cast<CWebpageDownloadTransferInfo>(transferInfo)) {}

CWebpageDownloadTransferThread::~CWebpageDownloadTransferThread() {
  // The worker reads this class's members: it is gone before they are.
  EndRun();
}

// ---- the worker ----

std::wstring CWebpageDownloadTransferThread::DownloadPath() const {
  return pageInfo ? pageInfo->downloadPath : std::wstring();
}

void CWebpageDownloadTransferThread::EndStopped() {
  // A cancel ends the job for the page: it reads "Cancel", which releases
  // the held erase, and a new start of the transferId begins afresh. A
  // pause keeps Ready, and a new start runs this object again.
  if (!IsPauseRequested()) SetWebpageTransferState(kCancel);
  SetRunning(false);
  EraseTransferThread();
}

void CWebpageDownloadTransferThread::Entry() {
  SetRunning(true);
  SetResourceInfo(L"transferPreparation", L"", L"");
  if (IsStopRequested()) {
    EndStopped();
    return;
  }
  const std::wstring folder = DownloadPath();
  if (folder.empty() || IsProtectedFolderPath(folder)) {
    SetResourceInfo(L"errorSocket", L"0", L"");
    // A refusal is the job's end: the page reads it once as "Error", and
    // that read releases the job (a state of Ready would hold it for good).
    SetWebpageTransferState(kError);
    SetRunning(false);
    LogEntry(L"CWebpageDownloadTransferThread Download Path Error\r\n");
    EraseTransferThread();
    return;
  }
  if (!CheckDownloadPath()) {
    SetResourceInfo(L"errorSocket", L"0", L"");
    SetWebpageTransferState(kError);
    SetRunning(false);
    if (transferLog) transferLog->Write(CVeloLog::kDebug, CVeloLog::kStamp, L"CWebpageDownloadTransferThread Permision Error\r\n");
    EraseTransferThread();
    return;
  }
  // The folder check waits for the tray program, which may take seconds; a
  // stop that came meanwhile was not passed to the tray (it did not hold
  // the job yet), so the job must not go there now.
  if (IsStopRequested()) {
    EndStopped();
    return;
  }
  handedToTray = true;
  if (!transferInfo->monitorServer.empty() && transferInfo->useDb)
    CMFTManager::GetInstance()->AddMFTInfo(false, false, transferId);
  if (!SendToTray()) {
    EndRefused(L"CWebpageDownloadTransferThread TransferStart Refused\r\n");
    return;
  }
  // The tray program runs the download from here on and ends the job with
  // its results and its erase request; no watch is kept here.
  SetRunning(false);
}

bool CWebpageDownloadTransferThread::SendToTray() {
  return CVelotrayManager::GetInstance()->SendTransferStart(
      transferInfo->GetUserName(), transferInfo->transferInfoType, transferId, transferInfo->GetRequestParams(),
      transferInfo->origin, transferInfo->referer, transferInfo->isRetryTransfer, 0, pageInfo->useExecute,
      propertyData->GetLogLevel());
}

void CWebpageDownloadTransferThread::EndRefused(const wchar_t* logLine) {
  // No tray runs the download (it refused it, or gave no answer within the
  // exchange's bound): the job ends here as a refusal, read once by the
  // page as "Error" and then released; a new "download" of the id hands it
  // over afresh.
  handedToTray = false;
  SetResourceInfo(L"errorSocket", L"0", L"");
  SetWebpageTransferState(kError);
  SetRunning(false);
  if (transferLog) transferLog->Write(CVeloLog::kDebug, CVeloLog::kStamp, logLine);
  EraseTransferThread();
}

bool CWebpageDownloadTransferThread::HasEnded() const {
  const int state = GetWebpageTransferState();
  return state == kComplete || state == kCancel || state == kError;
}

bool CWebpageDownloadTransferThread::IsMovedWithTray() const {
  // A paused download stays paused: the new tray gets it when the page
  // starts it again.
  return IsHandedToTray() && !HasEnded() && GetWebpageTransferState() != kPause && pageInfo;
}

bool CWebpageDownloadTransferThread::MarkHandOver() {
  if (!IsMovedWithTray()) return false;
  SetRunning(true);
  return true;
}

bool CWebpageDownloadTransferThread::HandOverAgain() {
  if (!IsMovedWithTray()) {
    // Paused or ended meanwhile: it runs nowhere now.
    SetRunning(false);
    return false;
  }
  if (!SendToTray()) {
    EndRefused(L"CWebpageDownloadTransferThread TransferStart Refused after the tray program was replaced\r\n");
    return false;
  }
  SetRunning(false);
  return true;
}

bool CWebpageDownloadTransferThread::CheckDownloadPath() {
  const std::wstring folder = DownloadPath();
  const std::wstring user = transferInfo->GetUserName();
  const auto tray = CVelotrayManager::GetInstance();
  std::wstring networkPath, connectionName, remainingPath;
  tray->GetNetworkDriveInfo(user, folder, networkPath, connectionName, remainingPath);
  // A drive the user mapped is reached in the user's session only.
  if (!networkPath.empty()) return true;
  // The service never tests the folder itself: it may see another file
  // system than the user does.
  return tray->ExistFileWithOrigin(user, folder, false, transferInfo->nId, transferInfo->nPass);
}

void CWebpageDownloadTransferThread::MakePropertyData() {
  if (!propertyData) propertyData = CVelosvcConfig::GetInstance()->LoadJobOptions();
  // What the tray program never takes from the service's options keeps
  // the values it had: the file key and IV, the relay and slice-report
  // values, the host and the server-info flag.
  CPropertyDataBase& options = *propertyData;
  std::array<unsigned char, sizeof(options.fileKey)> fileKey;
  std::array<unsigned char, sizeof(options.fileIv)> fileIv;
  std::copy(std::begin(options.fileKey), std::end(options.fileKey), fileKey.begin());
  std::copy(std::begin(options.fileIv), std::end(options.fileIv), fileIv.begin());
  const bool sliceCompleted = options.isDownloadFileSliceCompleted;
  const std::wstring sliceInfoUrl = options.downloadSliceInfoUrl;
  const std::string relayTransferId = options.relayTransferId;
  const std::string host = options.host;
  const bool reportServerInfo = options.reportServerInfo;
  const bool newRelayTransfer = options.newRelayTransfer;

  CActivateDownloadTransferThread::MakePropertyData();

  std::copy(fileKey.begin(), fileKey.end(), std::begin(options.fileKey));
  std::copy(fileIv.begin(), fileIv.end(), std::begin(options.fileIv));
  options.isDownloadFileSliceCompleted = sliceCompleted;
  options.downloadSliceInfoUrl = sliceInfoUrl;
  options.relayTransferId = relayTransferId;
  options.host = host;
  options.reportServerInfo = reportServerInfo;
  options.newRelayTransfer = newRelayTransfer;
  if (!transferInfo) return;

  // The request holds its defaults where the page gave no "timeout".
  options.socketTimeoutSecond = transferInfo->socketTimeoutSecond;
  options.socketTimeoutSecondsPerBytes = transferInfo->socketTimeoutSecondsPerBytes;
  options.socketTimeoutBytes = transferInfo->socketTimeoutBytes;
  if (!pageInfo) return;
  options.downloadIntegrity = pageInfo->downloadIntegrity;
  options.downloadIntegrityFile = pageInfo->downloadIntegrityFile;
  if (pageInfo->virtualTransfer) {
    options.disableClientIO = true;
    options.disableServerIO = true;
    options.disableDB = true;
  }
}

void CWebpageDownloadTransferThread::ResetTransfer() {
  CActivateDownloadTransferThread::ResetTransfer();
  pageState = kReady;
  finalStateReported = false;
  eraseRequested = false;
  stopRetrying = false;
}

// ---- what the page reads ----

void CWebpageDownloadTransferThread::SetResourceInfo(const std::wstring& id, const std::wstring& code,
                                                     const std::wstring& error) {
  boost::lock_guard<boost::mutex> lock(resourceLock);
  resourceID = id;
  resourceCode = code;
  customError = error;
}

int CWebpageDownloadTransferThread::GetWebpageTransferState() const {
  boost::lock_guard<boost::mutex> lock(stateLock);
  return pageState;
}

void CWebpageDownloadTransferThread::SetWebpageTransferState(int state) {
  boost::lock_guard<boost::mutex> lock(stateLock);
  pageState = state;
}

std::wstring CWebpageDownloadTransferThread::StateWord(int state) {
  static const wchar_t* const kWords[] = {L"Ready", L"Transferring", L"Complete", L"Cancel", L"Pause", L"Error"};
  return state >= kReady && state <= kError ? kWords[state] : kWords[kReady];
}

int CWebpageDownloadTransferThread::MakeStateJson(std::string& answer) const {
  const int state = GetWebpageTransferState();
  WJsonDocument document(rapidjson::kObjectType);
  Allocator& allocator = document.GetAllocator();
  Add(document, L"controlID", Text(pageInfo ? pageInfo->controlID : std::wstring(), allocator), allocator);
  Add(document, L"transferID", Text(Utf8ToWide(transferId), allocator), allocator);
  // The service runs no part of the download: no bytes, speed or files.
  Add(document, L"transferBytes", WJsonValue(static_cast<uint64_t>(0)), allocator);
  Add(document, L"totalBytes", WJsonValue(static_cast<uint64_t>(0)), allocator);
  Add(document, L"transferSpeed", WJsonValue(static_cast<uint64_t>(0)), allocator);
  Add(document, L"totalFileCount", WJsonValue(0), allocator);
  Add(document, L"transferCompletedFileCount", WJsonValue(0), allocator);
  Add(document, L"transferState", Text(StateWord(state), allocator), allocator);
  Add(document, L"client_ip", Text(GetLocalIpAddress(), allocator), allocator);
  std::wstring id, code, error;
  {
    boost::lock_guard<boost::mutex> lock(resourceLock);
    id = resourceID;
    code = resourceCode;
    error = customError;
  }
  Add(document, L"resourceID", Text(id, allocator), allocator);
  Add(document, L"resourceCode", Text(code, allocator), allocator);
  Add(document, L"customError", error.empty() ? WJsonValue() : Text(error, allocator), allocator);
  Add(document, L"stopRetrying", WJsonValue(static_cast<bool>(stopRetrying)), allocator);
  answer = WideToUtf8(WJsonToText(document));
  return state;
}

// ---- the erase hand-shake ----

bool CWebpageDownloadTransferThread::SetFinalStateReported() {
  boost::lock_guard<boost::mutex> lock(handshakeLock);
  finalStateReported = true;
  return eraseRequested;
}

bool CWebpageDownloadTransferThread::SetEraseRequested() {
  boost::lock_guard<boost::mutex> lock(handshakeLock);
  eraseRequested = true;
  return finalStateReported;
}

void CWebpageDownloadTransferThread::ClearResumeInfo() {
  RemoveTransferRecords();
  if (!transferInfo || !transferInfo->useDb) return;
  CTransferInfoDBManager::GetInstance()->DeleteDomainInfo(transferInfo->domain, transferInfo->resumeId,
                                                          transferInfo->GetUserName(), false);
}

// ---- the resume dialog ----

void CWebpageDownloadTransferThread::SetResumeAnswer(const std::wstring& answer) {
  boost::lock_guard<boost::mutex> lock(resumeLock);
  resumeAnswer = answer;
}

std::wstring CWebpageDownloadTransferThread::GetResumeAnswer() const {
  boost::lock_guard<boost::mutex> lock(resumeLock);
  return resumeAnswer;
}

bool CWebpageDownloadTransferThread::SignalResumeDialogResult() {
  boost::lock_guard<boost::mutex> lock(resumeLock);
  resumeCondition.notify_all();
  return true;
}
