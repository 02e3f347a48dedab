// The transfers the user's tray program runs instead of the service (see
// ActivateTransferThread.h): the sources only the tray can read, the
// hand-over, and the watcher that ends the job when the tray is gone.
#include <boost/chrono.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>

#include "common/JsonValue.h"
#include "common/StringConvert.h"
#include "common/SystemFileHelper.h"
#include "common/VeloLog.h"
#include "notify/MFTManager.h"
#include "page/upload/ActivateTransferThread.h"
#include "transfer/model/TransferInfo.h"
#include "tray/VelotrayManager.h"

namespace {

// The watcher's pace.
constexpr int kTrayWatchIntervalMs = 1000;
// The job threads' stack.
constexpr std::size_t kTrayWatchStackBytes = 102400;

}  // namespace

bool CActivateTransferThread::CheckSourceFiles() { return FindTrayOnlySource(false); }

bool CActivateTransferThread::FindTrayOnlySource(bool skipOthers) {
  const WJsonValue& files = transferInfo->GetFilesJson();
  if (!files.IsArray()) return false;
  const auto tray = CVelotrayManager::GetInstance();
  for (const WJsonValue& element : files.GetArray()) {
    if (IsStopRequested()) return false;
    std::wstring path;
    if (element.IsString())
      path = WJsonValueToWString(element, L"");
    else if (element.IsObject())
      path = WJsonValueToWString(WJsonMember(element, L"filePath"), L"");
    else if (skipOthers)
      continue;
    // A missing path is no readable one either. The service looks with the
    // requester's rights, never its own.
    if (IsFileReadable(path, Requester())) continue;
    // The tray, in the user's own session, may reach what the service
    // cannot (a network drive of the user, a file only the user may read).
    if (tray->ExistFileWithOrigin(transferInfo->GetUserName(), path, true, transferInfo->nId, transferInfo->nPass))
      return true;
  }
  return false;
}

bool CActivateTransferThread::SendTransferToTray(int retryTransferCount) {
  const CTransferInfo& request = *transferInfo;
  // The tray's status messages go out through the transfer's MFT sender.
  if (!request.monitorServer.empty() && request.useDb) CMFTManager::GetInstance()->AddMFTInfo(false, false, transferId);
  return CVelotrayManager::GetInstance()->SendTransferStart(request.GetUserName(), request.transferInfoType, transferId,
                                                            requestParams, request.origin, request.referer,
                                                            request.isRetryTransfer, retryTransferCount, false);
}

// ---- the watcher ----

bool CActivateTransferThread::StartTrayWatcher() {
  boost::lock_guard<boost::mutex> lock(trayWatchThreadLock);
  if (trayWatchThread) return true;
  boost::thread::attributes attributes;
  attributes.set_stack_size(kTrayWatchStackBytes);
  try {
    trayWatchThread = boost::make_shared<boost::thread>(attributes, [this, account = CVeloLog::ThreadAccount()] {
      const CVeloLog::AccountScope scope(account);
      WatchTrayProcess();
    });
  } catch (const boost::thread_resource_error&) {
    return false;
  }
  return true;
}

void CActivateTransferThread::StopTrayWatcher() {
  boost::lock_guard<boost::mutex> lock(trayWatchLock);
  trayWatchStop = true;
  trayWatchCondition.notify_all();
}

boost::thread::id CActivateTransferThread::GetTrayWatcherId() const {
  boost::lock_guard<boost::mutex> lock(trayWatchThreadLock);
  return trayWatchThread ? trayWatchThread->get_id() : boost::thread::id();
}

void CActivateTransferThread::JoinTrayWatcher() {
  boost::shared_ptr<boost::thread> watcher;
  {
    boost::lock_guard<boost::mutex> lock(trayWatchThreadLock);
    watcher = trayWatchThread;
  }
  if (watcher && watcher->joinable() && watcher->get_id() != boost::this_thread::get_id()) watcher->join();
}

void CActivateTransferThread::WatchTrayProcess() {
  const std::wstring userName = transferInfo->GetUserName();
  const auto tray = CVelotrayManager::GetInstance();
  for (;;) {
    {
      boost::unique_lock<boost::mutex> lock(trayWatchLock);
      // The stop is set under the lock and wakes the wait, so a stop ends
      // the watcher at once, never after a whole interval.
      trayWatchCondition.wait_for(lock, boost::chrono::milliseconds(kTrayWatchIntervalMs),
                                  [this] { return trayWatchStop; });
      if (trayWatchStop) return;
    }
    // The user logged off or ended the tray: the transfer it ran is over
    // for the service too.
    if (!tray->IsExistProcess(userName)) {
      Terminate();
      return;
    }
  }
}
