// CActivateDownloadTransferThread: the smaller handlers of the job (the
// retry decision on a failed request, a completed file, proxies, the MFT
// cancel status), the files a remote command adds to a running download,
// and the watch that ends a job handed to a tray program that went away.
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <boost/thread/locks.hpp>

#include "common/JsonValue.h"
#include "common/PathHelper.h"
#include "common/UuidHelper.h"
#include "common/VeloLog.h"
#include "notify/MFTMessageJson.h"
#include "page/download/ActivateDownloadTransferThread.h"
#include "store/TransferInfoDBManager.h"
#include "transfer/job/MFTTransferInfo.h"
#include "transfer/job/TransferManagerBaseThread.h"
#include "transfer/model/DownloadFileInfo.h"
#include "transfer/model/TransferBaseInfo.h"
#include "transfer/model/TransferErrorInfo.h"
#include "tray/VelotrayManager.h"

namespace {

// The job's tray watch and its worker run with a small stack; they call no
// deep code of their own.
constexpr size_t kTrayWatchStackBytes = 102400;
constexpr auto kTrayWatchPeriod = boost::chrono::milliseconds(1000);

}  // namespace

// ---- the retry decision ----

std::chrono::steady_clock::time_point CActivateDownloadTransferThread::MonotonicNow() const {
  return monotonicClock ? monotonicClock() : std::chrono::steady_clock::now();
}

bool CActivateDownloadTransferThread::OnSocketError(TransferErrorInfo& error) {
  const auto job = GetManager();
  int32_t counted = 0;
  {
    boost::lock_guard<boost::mutex> lock(socketErrorLock);
    counted = socketErrorCount;
  }
  // The count is compared before it is raised: retry count n allows n + 1
  // spaced errors.
  if (error.retryCount < counted || !error.flag1) {
    if (error.flag4) {
      // The retry scheduler must not take this transfer up again.
      transferInfo->retryTransferCount = 999999;
      transferInfo->isStopRetry = true;
      SaveTransferInfo();
    }
    if (job) job->SetErrorStop(false);
    return true;
  }
  // Another worker's error is being weighed: its decision stands for this
  // one too.
  if (!SetSocketErrorRetrying(true)) return true;
  {
    boost::lock_guard<boost::mutex> lock(socketErrorLock);
    // Errors closer together than the retry delay count once; the spacing
    // is measured on a clock that a change of the wall clock leaves alone.
    const auto now = MonotonicNow();
    if (!lastSocketErrorTime ||
        now - *lastSocketErrorTime >= std::chrono::milliseconds(static_cast<int64_t>(error.retryDelay) * 1000)) {
      ++socketErrorCount;
      lastSocketErrorTime = now;
    }
  }
  if (job) job->SetErrorStop(true);
  SetSocketErrorRetrying(false);
  return true;
}

bool CActivateDownloadTransferThread::SetSocketErrorRetrying(bool on) {
  boost::lock_guard<boost::mutex> lock(retryLock);
  if (!on) {
    socketErrorRetrying = false;
    return false;
  }
  if (socketErrorRetrying) return false;
  socketErrorRetrying = true;
  return true;
}

// ---- files ----

void CActivateDownloadTransferThread::FinishDownloadFile(boost::shared_ptr<CTransferFileInfo> file) {
  SaveTransferFileInfo(file);
  const auto download = boost::dynamic_pointer_cast<CDownloadFileInfo>(file);
  if (!download) return;
  const std::wstring partialPath = download->GetVelotraFilePath();
  // The file is complete: no transfer may take its partial file over.
  if (!partialPath.empty())
    CTransferInfoDBManager::GetInstance()->DeleteDownloadResumeFileInfoByUniqueId(partialPath, std::string());
}

bool CActivateDownloadTransferThread::AddDownloadFiles(const WJsonValue& fileInfoList, bool isFinish,
                                                       const std::wstring& parameterText) {
  // The tray program runs a handed-over download: the files go to it as
  // they came.
  if (handedToTray)
    return CVelotrayManager::GetInstance()->AddDownloadFiles(transferInfo->GetUserName(), transferId, parameterText);
  const auto job = GetManager();
  if (!job) return false;
  const auto store = CTransferInfoDBManager::GetInstance();
  if (fileInfoList.IsArray()) {
    for (const auto& element : fileInfoList.GetArray()) {
      if (WJsonValueToBool(WJsonMember(element, L"isVirtualFile"), false)) {
        // Listed as complete in the job's result; nothing is downloaded.
        const std::wstring name = WJsonValueToWString(WJsonMember(element, L"printFileName"), std::wstring());
        store->UpsertVirtualFileInfo(transferId, CreateUuidA(), std::string(),
                                     WJsonValueToString(WJsonMember(element, L"boxId"), std::string()),
                                     JoinPathW(transferInfo->rootPath, name), name,
                                     WJsonValueToUint64(WJsonMember(element, L"fileSize"), 0),
                                     WJsonValueToBool(WJsonMember(element, L"isFolder"), false), std::wstring());
      } else {
        job->ParseFileInfo(element);
      }
    }
  }
  if (isFinish) {
    job->SetFileListCompleted(true);
    store->SetFinishAddDownloadFiles(transferId, true);
  }
  return true;
}

// ---- the tray and the MFT server ----

std::vector<std::wstring> CActivateDownloadTransferThread::GetProxyUrlList(const std::wstring& url) {
  return CVelotrayManager::GetInstance()->GetProxyUrlList(transferInfo->GetUserName(), url);
}

void CActivateDownloadTransferThread::SendMFTCancelStatus() {
  auto message = boost::make_shared<CMFTTransferStatusInfo>(false);
  message->action = MFT_ACTION_TRANSFER_CANCEL;
  message->transferStatus = CMFTTransferStatusInfo::kCancel;
  // The job's own id: a job made only to report a cancel has not built its
  // options from the request.
  message->transferId = transferId;
  message->jsonText = MakeMFTMessageJson(*message);
  SendMFTInfo(message);
}

void CActivateDownloadTransferThread::Terminate() {
  terminated = true;
  EraseTransferThread();
}

// ---- tray watch ----

bool CActivateDownloadTransferThread::StartTrayWatch() {
  boost::lock_guard<boost::mutex> lock(trayWatchLock);
  if (trayWatchThread) return true;
  boost::thread::attributes attributes;
  attributes.set_stack_size(kTrayWatchStackBytes);
  try {
    trayWatchThread = boost::make_shared<boost::thread>(attributes, [this, account = CVeloLog::ThreadAccount()] {
      const CVeloLog::AccountScope scope(account);
      RunTrayWatch();
    });
  } catch (const boost::thread_resource_error&) {
    return false;
  }
  return true;
}

void CActivateDownloadTransferThread::StopTrayWatch() {
  {
    boost::lock_guard<boost::mutex> lock(trayWatchLock);
    trayWatchStop = true;
  }
  trayWatchWake.notify_all();
}

void CActivateDownloadTransferThread::RunTrayWatch() {
  for (;;) {
    {
      boost::unique_lock<boost::mutex> lock(trayWatchLock);
      trayWatchWake.wait_for(lock, kTrayWatchPeriod, [this] { return trayWatchStop; });
      if (trayWatchStop) return;
    }
    if (!CVelotrayManager::GetInstance()->IsExistProcess(transferInfo->GetUserName())) {
      // The erase may release this object: nothing of it is touched after.
      Terminate();
      return;
    }
  }
}
