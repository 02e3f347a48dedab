#include "page/download/ActivateDownloadTransferThread.h"

#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>

#include "notify/MFTManager.h"
#include "notify/MFTMessageJson.h"
#include "notify/RetryTransferManagerThread.h"
#include "page/download/DownloadActivation.h"
#include "transfer/job/MFTTransferInfo.h"
#include "transfer/model/TransferBaseInfo.h"

CActivateDownloadTransferThread::CActivateDownloadTransferThread(boost::shared_ptr<CTransferBaseInfo> info)
    : transferInfo(std::move(info)) {}

CActivateDownloadTransferThread::~CActivateDownloadTransferThread() {
  {
    boost::lock_guard<boost::mutex> lock(stateLock);
    stopRequested = true;
  }
  stopChanged.notify_all();
  if (workerThread.joinable() && workerThread.get_id() != boost::this_thread::get_id()) workerThread.join();
}

bool CActivateDownloadTransferThread::Start() {
  WaitForExit();
  {
    boost::lock_guard<boost::mutex> lock(stateLock);
    stopRequested = false;
    pauseRequested = false;
    // Running from here on, so that a stop before the worker's first step
    // is already seen as one of a running job.
    running = true;
  }
  try {
    workerThread = boost::thread(&CActivateDownloadTransferThread::Entry, this);
  } catch (const boost::thread_resource_error&) {
    SetRunning(false);
    return false;
  }
  return true;
}

void CActivateDownloadTransferThread::Entry() {
  bool pause = false;
  {
    boost::unique_lock<boost::mutex> lock(stateLock);
    stopChanged.wait(lock, [this] { return stopRequested; });
    pause = pauseRequested;
    running = false;
  }
  OnStopped(pause);
}

void CActivateDownloadTransferThread::OnStopped(bool pause) {
  if (!pause) EraseTransferThread();
}

void CActivateDownloadTransferThread::StopTransfer(bool pause, bool terminateByCommand) {
  bool wasRunning = false;
  {
    boost::lock_guard<boost::mutex> lock(stateLock);
    pauseRequested = pause;
    stopRequested = true;
    cancelNotify = terminateByCommand;
    wasRunning = running;
  }
  stopChanged.notify_all();
  if (!wasRunning && !pause) {
    SendMFTCancelStatus();
    EraseTransferThread();
  }
}

bool CActivateDownloadTransferThread::IsPauseRequested() const {
  boost::lock_guard<boost::mutex> lock(stateLock);
  return pauseRequested;
}

bool CActivateDownloadTransferThread::IsStopRequested() const {
  boost::lock_guard<boost::mutex> lock(stateLock);
  return stopRequested;
}

bool CActivateDownloadTransferThread::IsRunning() const {
  boost::lock_guard<boost::mutex> lock(stateLock);
  return running;
}

void CActivateDownloadTransferThread::SetRunning(bool value) {
  boost::lock_guard<boost::mutex> lock(stateLock);
  running = value;
}

void CActivateDownloadTransferThread::WaitForExit() {
  if (workerThread.joinable() && workerThread.get_id() != boost::this_thread::get_id()) workerThread.join();
}

void CActivateDownloadTransferThread::SendMFTCancelStatus() {
  CMFTTransferStatusInfo message(false);
  message.action = MFT_ACTION_TRANSFER_CANCEL;
  message.transferStatus = CMFTTransferStatusInfo::kCancel;
  message.transferId = GetTransferId();
  message.jsonText = MakeMFTMessageJson(message);
  CMFTManager::GetInstance()->AddMFTInfo(message.action, message.jsonText, message.transferId);
}

void CActivateDownloadTransferThread::AddRetryTransfer() {
  CRetryTransferManagerThread::GetInstance()->AddRetryTransfer(transferInfo);
}

void CActivateDownloadTransferThread::EraseTransferThread() {
  if (const auto activation = GetDownloadActivation()) activation->PushEraseTransferThread(transferInfo);
}

void CActivateDownloadTransferThread::CancelTransfer() {
  bool notify = false;
  {
    boost::lock_guard<boost::mutex> lock(stateLock);
    notify = cancelNotify;
  }
  if (const auto activation = GetDownloadActivation()) activation->PushDownloadCancel(transferInfo, notify, false);
}

void CActivateDownloadTransferThread::Terminate() {
  terminated = true;
  EraseTransferThread();
}

std::string CActivateDownloadTransferThread::GetTransferId() const {
  return transferInfo ? transferInfo->GetTransferId() : std::string();
}
