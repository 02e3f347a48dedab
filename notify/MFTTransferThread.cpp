/*
 * Delivers the stored messages of one transfer to its MFT server. The main loop loads rows into
 * the queue and keeps at most one worker, which posts them one after another and deletes each from
 * the store once the server confirms it. The two threads talk through flags: a worker that gives
 * up raises sendFailed, one that finds no settings raises missingSettings, and the loop answers by
 * backing off, idling or handing the transfer back to the manager. After a stop the loop ends only
 * when the worker has left the set, and End then reports to the manager.
 */
#include "notify/MFTTransferThread.h"

#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>
#include <chrono>

#include "common/JsonValue.h"
#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "common/UuidHelper.h"
#include "common/VeloTransferLog.h"
#include "notify/MFTManager.h"
#include "request/ResponseData.h"
#include "request/VeloCURL.h"
#include "service/VelosvcConfig.h"
#include "transfer/job/JobThread.h"
#include "transfer/job/MFTTransferInfo.h"

namespace {
using Lock = boost::lock_guard<boost::mutex>;
using ReadLock = boost::shared_lock<boost::shared_mutex>;
using WriteLock = boost::unique_lock<boost::shared_mutex>;

constexpr int kMftLogLevel = 8;
constexpr int kMftLogFlags = 7;
}  // namespace

CMFTTransferThread::CMFTTransferThread(CMFTManager& manager, std::string transferId)
    : manager(manager), transferId(std::move(transferId)) {
  options = CVelosvcConfig::GetInstance()->LoadJobOptions();
  // The parameter hides the member and has already been moved from, so the id must be read through
  // this.
  options->transferId = this->transferId;
  log = boost::make_shared<CVeloTransferLog>(false, options);
}

CMFTTransferThread::~CMFTTransferThread() = default;

bool CMFTTransferThread::Start() {
  WriteLock lock(threadLock);
  // The failure and stop flags of an earlier run are cleared before a thread starts; a stop left
  // standing would end the new loop on its first cycle.
  SetSendFailed(false);
  {
    WriteLock stop(stopLock);
    stopRequested = false;
  }
  SetRunning(true);
  // A main thread that left its loop is only finishing its end: a new one
  // takes over, or the transfer would stay without a running sender.
  if (mainThread && !mainEnding && !mainThread->try_join_for(boost::chrono::milliseconds(0))) return true;
  // The thread keeps this sender and its manager alive while it runs.
  boost::shared_ptr<CMFTTransferThread> self = shared_from_this();
  boost::shared_ptr<CMFTManager> owner = manager.shared_from_this();
  // The thread handle keeps its function: the references are let go when
  // the body ends, so a finished thread holds neither.
  auto thread = StartJobThread([self, owner]() mutable {
    self->Entry();
    self.reset();
    owner.reset();
  });
  if (!thread) {
    SetRunning(false);
    return false;
  }
  mainThread = thread;
  // Belongs to the thread just stored. An older one still finishing no longer matches mainThread's
  // id and so cannot set it again.
  mainEnding = false;
  return true;
}

void CMFTTransferThread::Stop(bool stop) {
  {
    WriteLock lock(stopLock);
    stopRequested = stop;
  }
  if (!stop) return;
  // The flag is already set when the two sleepers are woken: the marker releases a worker blocked
  // in WaitPop, the condition releases the loop's wait. Taking loopMutex before notifying closes
  // the gap between the loop's check of the flag and its sleep.
  queue.PushStopMarker();
  Lock lock(loopMutex);
  loopCondition.notify_all();
}

bool CMFTTransferThread::IsStopRequested() {
  ReadLock lock(stopLock);
  return stopRequested;
}

void CMFTTransferThread::SetEnableSend(bool enable) {
  Lock lock(enableSendLock);
  enableSend = enable;
  // With nothing held, stored or being sent, no later delivery would trigger the stop, so it is
  // raised here. A worker still in the set, even one only waiting for a row, prevents it.
  if (enable && queue.GetQueuedIdxCount() == 0 && manager.GetMFTInfoCount(transferId, std::string()) == 0 &&
      GetSendWorkerCount() == 0)
    Stop(true);
}

bool CMFTTransferThread::IsEnableSend() {
  Lock lock(enableSendLock);
  return enableSend;
}

void CMFTTransferThread::SetRetryOwned(bool owned) {
  Lock lock(retryOwnedLock);
  retryOwned = owned;
}

bool CMFTTransferThread::IsRetryOwned() {
  Lock lock(retryOwnedLock);
  return retryOwned;
}

void CMFTTransferThread::SetRunning(bool value) {
  Lock lock(runningLock);
  running = value;
}

bool CMFTTransferThread::IsRunning() {
  Lock lock(runningLock);
  return running;
}

void CMFTTransferThread::SetSendFailed(bool failed) {
  Lock lock(sendFailedLock);
  sendFailed = failed;
}

bool CMFTTransferThread::IsSendFailed() {
  Lock lock(sendFailedLock);
  return sendFailed;
}

void CMFTTransferThread::ResetRetryDelay() {
  WriteLock lock(retryDelayLock);
  retryDelay = 0;
}

void CMFTTransferThread::AddRetryDelay() {
  WriteLock lock(retryDelayLock);
  retryDelay += kBackOffStepSeconds;
}

int CMFTTransferThread::GetRetryDelay() {
  ReadLock lock(retryDelayLock);
  return retryDelay;
}

int CMFTTransferThread::GetSendWorkerCount() {
  ReadLock lock(threadLock);
  return static_cast<int>(workerThreads.size());
}

bool CMFTTransferThread::StartSendWorker() {
  WriteLock lock(threadLock);
  // A worker that gave up sets the failure before it leaves the worker set:
  // seen here under the same lock, so no new worker slips into the back-off
  // between this loop's failure check and the worker's exit.
  if (IsSendFailed()) return true;
  // One worker at most, so rows go out in queue order: with three rows queued and no worker, one
  // is started; with one already there, none.
  const size_t target = GetLockedQueueCount(queue) >= 1 ? 1 : 0;
  boost::shared_ptr<CMFTTransferThread> self = shared_from_this();
  boost::shared_ptr<CMFTManager> owner = manager.shared_from_this();
  while (workerThreads.size() < target) {
    std::string uuid = CreateUuidA();
    if (workerThreads.count(uuid)) continue;
    auto thread = StartJobThread([self, owner, uuid]() mutable {
      self->WorkerEntry(uuid);
      self.reset();
      owner.reset();
    });
    if (!thread) return false;
    // The worker needs threadLock to erase itself, so even one that finishes at once cannot do so
    // before its entry is stored.
    workerThreads[uuid] = thread;
  }
  return true;
}

void CMFTTransferThread::Join() {
  boost::shared_ptr<boost::thread> thread;
  {
    // Only the handle is copied under the lock. The ending main thread takes threadLock itself, so
    // joining while holding it would deadlock.
    ReadLock lock(threadLock);
    thread = mainThread;
  }
  JoinJobThread(thread);
}

void CMFTTransferThread::WaitLoop(long ms) {
  boost::unique_lock<boost::mutex> lock(loopMutex);
  loopCondition.wait_for(lock, boost::chrono::milliseconds(ms), [this] { return IsStopRequested(); });
}

void CMFTTransferThread::Entry() {
  int idleCycles = 0;
  for (;;) {
    WaitLoop(kCycleMs);
    // A stop alone is not enough: the loop stays until the worker has put back what it holds and
    // left the set.
    if (GetSendWorkerCount() == 0 && IsStopRequested()) break;
    if (IsSendFailed()) {
      // A poller-started sender does not back off; it goes to the end of the poller's list so that
      // other transfers get their turn.
      if (IsRetryOwned()) {
        Stop(true);
        manager.AddRetryTransferId(transferId);
      } else if (GetRetryDelay() > kMaxRetryDelay) {
        Stop(true);
        manager.InsertRetryTransferId(transferId);
      } else {
        // Seconds to milliseconds. The delay starts at 0 and grows by one step each time, so the
        // waits are the first back-off, then that plus one step, then plus two, until the delay
        // passes its maximum and the transfer goes to the front of the poller's list. A stop cuts
        // the wait short.
        WaitLoop((GetRetryDelay() + kFirstBackOffSeconds) * 1000L);
        AddRetryDelay();
        SetSendFailed(false);
      }
      continue;
    }
    bool settingsMissing;
    {
      Lock lock(missingSettingsLock);
      // Once a worker has reported missing settings, the store is asked again each cycle, and
      // sending resumes as soon as they are there.
      if (missingSettings && manager.GetStore().SelectPropertyData(transferId)) missingSettings = false;
      settingsMissing = missingSettings;
    }
    if (settingsMissing) {
      // Nothing can be sent before the transfer's settings are stored: an
      // idle cycle, so a sender without them ends by the idle rule.
      if (++idleCycles > kMaxIdleCycles) {
        Stop(true);
        manager.AddRetryTransferId(transferId);
      }
      continue;
    }
    // Counts held idx, not queued items, so a row being sent still takes up a place.
    const int free = kMaxHeldRows - queue.GetQueuedIdxCount();
    if (free >= 1) {
      const auto rows = manager.GetStore().SelectMFTInfo(free, transferId, queue.GetQueuedIdxList());
      if (!rows.empty()) {
        idleCycles = 0;
        for (const auto& row : rows) queue.PushBack(row);
      } else if (GetLockedQueueCount(queue) == 0) {
        if (++idleCycles > kMaxIdleCycles) {
          Stop(true);
          // The poller looks at the transfer once more and deletes its settings if no message is
          // stored.
          manager.AddRetryTransferId(transferId);
        }
      }
    }
    if (!IsStopRequested() && GetLockedQueueCount(queue) > 0) StartSendWorker();
  }
  {
    WriteLock lock(threadLock);
    // Set before End runs, so a Start arriving during the last steps launches a new thread instead
    // of relying on this one.
    if (mainThread && mainThread->get_id() == boost::this_thread::get_id()) mainEnding = true;
  }
  End();
}

void CMFTTransferThread::End() {
  // Cleared first, because UnregisterIfFree leaves a running sender registered. If the poller,
  // woken by RetrySenderEnded, restarts this sender in between, running is true again and the
  // entry stays.
  SetRunning(false);
  if (IsRetryOwned()) manager.RetrySenderEnded();
  manager.UnregisterIfFree(transferId, this);
}

void CMFTTransferThread::WorkerEntry(std::string uuid) {
  std::unique_ptr<CVeloCURL> request;
  boost::shared_ptr<CPropertyDataBase> settings;
  boost::shared_ptr<CMFTInfo> item = queue.WaitPop();
  while (!IsStopRequested()) {
    // A stop marker left over from an earlier run is empty and skipped: the worker just waits for
    // the next item.
    if (item) {
      // Settings and client are made for the first row and reused, so changed settings take effect
      // with the next worker.
      if (!request) {
        settings = manager.GetStore().SelectPropertyData(transferId);
        if (!settings) {
          queue.PushFront(item);
          // Emptied because the row is back in the queue; the push after the loop would otherwise
          // queue it twice.
          item.reset();
          Lock lock(missingSettingsLock);
          missingSettings = true;
          break;
        }
        request = std::make_unique<CVeloCURL>(settings->browserInfo, settings->connectTimeoutSecond,
                                              settings->socketTimeoutSecond, settings->useProxy,
                                              settings->proxyUserID, settings->proxyPassword, true);
      }
      const boost::shared_ptr<CMFTInfo> row = item;
      // From here row alone holds it, so the push after the loop cannot put back a row that was
      // delivered or already returned.
      item.reset();
      if (Send(*request, *settings, row->GetActionName(), row->contents, row->fileList, row->virtualFileList)) {
        ResetRetryDelay();
        // The store comes first: if the idx were released while the row was still stored, the main
        // loop could load it again and send it twice.
        manager.GetStore().DeleteMFTInfo(row->idx);
        queue.RemoveQueuedIdx(row->idx);
        if (row->action == MFT_ACTION_TRANSFER_COMPLETE) {
          Stop(true);
          manager.GetStore().DeletePropertyData(transferId);
          break;
        }
        // These actions end the transfer only once the job has let the sender finish and no
        // message is left; until then the worker goes on.
        if ((row->action == MFT_ACTION_TRANSFER_CANCEL || row->action == MFT_ACTION_TRANSFER_ERROR ||
             row->action == MFT_ACTION_TRANSFER_PAUSE) &&
            IsEnableSend() && manager.GetMFTInfoCount(transferId, std::string()) == 0) {
          Stop(true);
          manager.GetStore().DeletePropertyData(transferId);
          break;
        }
      } else {
        ++row->sendFailureCount;
        queue.PushFront(row);
        // With a limit of N, failure N + 1 gives up; earlier ones are retried at once from the
        // front. The count stays with the row, so after a back-off a single further failure gives
        // up again.
        if (row->sendFailureCount > kMaxSendFailures) {
          SetSendFailed(true);
          manager.GetStore().UpdateTransferError(true, transferId);
          break;
        }
      }
    }
    item = queue.WaitPop();
  }
  // A row taken but not sent goes back first, so a later start of this
  // sender (its idx stays held) still delivers it.
  if (item) queue.PushFront(item);
  // The client goes before the worker leaves the set: once the set is empty
  // the sender's loop may end and be joined, and a client still being torn
  // down then would outlive a stop that has already returned.
  request.reset();
  WriteLock lock(threadLock);
  workerThreads.erase(uuid);
}

bool CMFTTransferThread::Send(CVeloCURL& request, const CPropertyDataBase& settings, const std::wstring& action,
                              const std::wstring& jsonData, const std::wstring& fileList,
                              const std::wstring& virtualFileList) {
  // Without a server address there is nobody to tell: the message counts as delivered and the
  // caller deletes it.
  if (settings.MFTServerURL.empty()) return true;
  // The client is reused from row to row, so everything is set anew for each message.
  request.Reset();
  request.multipart = true;
  request.SetTcpKeepAlive();
  request.SetTimeout(settings.socketTimeoutSecond);
  request.SetUrl(false, settings.MFTServerURL, std::wstring());
  request.SetOrigin(settings.origin);
  if (!settings.referer.empty()) request.SetReferer(settings.referer);
  request.SetUserAgent(settings.userAgent);
  request.SetCookie(settings.cookie, settings.JSessionId);
  request.receiveBufferSize = kReceiveBufferBytes;
  request.AddHeader(L"Accept",
                    L"image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, application/x-shockwave-flash, "
                    L"application/vnd.ms-excel, application/vnd.ms-powerpoint, application/msword, */*");
  request.AddHeader(L"Cache-Control", L"no-cache");
  request.AddFormFieldA(L"_action", WideToUtf8(action), false);
  request.AddFormFieldA(L"_jsonData", WideToUtf8(jsonData), false);
  if (!fileList.empty()) request.AddFormFieldA(L"_fileList", WideToUtf8(fileList), false);
  if (!virtualFileList.empty()) request.AddFormFieldA(L"_virtualFileList", WideToUtf8(virtualFileList), false);
  CResponseData answer(settings.charset, false, nullptr, nullptr);
  request.SetHeaderData(&answer);
  request.SetWriteCallback(&answer, &WriteBodyToText);
  const int code = request.SendRequest(false, nullptr, nullptr, nullptr, nullptr);
  std::wstring text = L"Send\r\n" + request.GetRequestText() + L"\r\n";
  // A non-zero code means the transfer itself failed and there is no answer to judge; the row is
  // retried.
  if (code != 0) {
    text += GetCurlErrorText(code) + L"\tSend FAILED\n";
    log->Write(kMftLogLevel, kMftLogFlags, text);
    return false;
  }
  const std::wstring body = answer.GetBody();
  text += answer.GetHeaderText() + body;
  log->Write(kMftLogLevel, kMftLogFlags, text);
  // Integer division keeps the class of the status: 201 gives 2 and passes, 302 gives 3 and fails.
  // A failure here or below leads to another send, so the server can receive a message twice.
  if (answer.GetStatusCode() / 100 != 2) return false;
  WJsonDocument document;
  document.Parse(body.c_str());
  if (document.HasParseError()) return false;
  // Delivered only on a JSON true: "true", 1 or "no" are no promise that the
  // server kept the message, and a message counted as delivered is gone.
  const WJsonValue& success = WJsonMember(document, L"success");
  return success.IsBool() && success.GetBool();
}
