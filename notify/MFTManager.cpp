/*
 * Keeps the registry of senders and runs the poller that works through transfers left in the
 * store. The poller takes one transfer id at a time, starts its sender and then sleeps until that
 * sender reports its end or a transfer is handed back to an idle poller. Callers with live jobs
 * reach the same registry through AddMFTInfo, so a transfer has one registered sender whoever asks
 * for it. Stopping sets a flag first, then wakes the poller, and finally stops and joins the
 * senders.
 */
#include "notify/MFTManager.h"

#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>

#include "common/PathHelper.h"
#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "common/SystemHelper.h"
#include "common/VeloSingleton.h"
#include "notify/MFTTransferThread.h"
#include "service/ComponentLog.h"
#include "service/VelosvcConfig.h"
#include "transfer/job/JobThread.h"
#include "transfer/job/MFTTransferInfo.h"

namespace {
using Lock = boost::lock_guard<boost::mutex>;
using ReadLock = boost::shared_lock<boost::shared_mutex>;
using WriteLock = boost::unique_lock<boost::shared_mutex>;
}  // namespace

boost::shared_ptr<CMFTManager> CMFTManager::GetInstance() {
  bool created = false;
  boost::shared_ptr<CMFTManager> instance = CVeloSingleton<CMFTManager>::Get(&created);
  if (created) WriteComponentLog(L"CMFTManager::GetInstance created\r\n");
  return instance;
}

void CMFTManager::ReleaseInstance() {
  const boost::shared_ptr<CMFTManager> released = CVeloSingleton<CMFTManager>::Current();
  if (!released) return;
  // Set before the registry is emptied: AddMFTInfo checks it under the map lock, so no sender can
  // be registered once StopAllTransferThreads has swapped the map out.
  released->stopRequested = true;
  released->WakePoller();
  released->StopAllTransferThreads();
  size_t registered;
  {
    ReadLock lock(released->threadMapLock);
    registered = released->threadMap.size();
  }
  if (registered == 0) CVeloSingleton<CMFTManager>::Release();
  WriteComponentLog(L"CMFTManager::ReleaseInstance\r\n");
}

CMFTManager::CMFTManager() {
  const std::string root = CVelosvcConfig::GetInstance()->GetLogPath();
  store.OpenMFTInfoDB(root);
  store.OpenPropertyDataDB(root);
  // The service's own account only, not everyone.
  GrantServiceAccess(JoinPathA(root, "mftInfo"), true);
}

CMFTManager::~CMFTManager() {
  boost::shared_ptr<boost::thread> poller;
  {
    Lock lock(retryThreadLock);
    poller.swap(retryThread);
  }
  JoinJobThread(poller);
}

int CMFTManager::RetryAllMftTransfer() {
  int count = 0;
  for (const std::string& transferId : store.SelectPropertyTransferIds())
    count += store.CountMFTInfo(transferId, std::string());
  WriteComponentLogWith([&] {
    return (boost::wformat(L"CMFTManager::RetryAllMftTransfer %d\r\n") % count).str();
  });
  Lock lock(retryThreadLock);
  // The handle stays set after the poller has started, so a second call only counts. If the start
  // gave no thread, a later call tries again.
  if (retryThread || stopRequested) return count;
  // The poller holds no reference: the destructor joins it after the stop.
  retryThread = StartJobThread([this] { Entry(); });
  return count;
}

void CMFTManager::Entry() {
  {
    std::deque<std::string> ids = store.SelectPropertyTransferIds();
    Lock lock(retryListLock);
    retryTransferIds.swap(ids);
  }
  while (!stopRequested) {
    std::string id;
    bool taken = false;
    {
      Lock lock(retryListLock);
      if (!retryTransferIds.empty()) {
        id = retryTransferIds.front();
        retryTransferIds.pop_front();
        taken = true;
      }
    }
    if (taken) {
      // Settings without a stored message have nothing left to deliver and are dropped here; the
      // loop goes straight on to the next id.
      if (store.CountMFTInfo(id, std::string()) == 0) {
        store.DeletePropertyData(id);
        continue;
      }
      bool started;
      {
        // Held over both the start and the assignment. A sender that ends at once blocks in
        // RetrySenderEnded until the flag is true and then clears it; without the lock the
        // assignment could come last and leave the flag set with no sender running.
        Lock lock(activeLock);
        started = AddMFTInfo(true, true, id);
        retrySenderActive = started;
      }
      // A transfer whose sender already runs is left to it: the next one
      // goes on at once instead of waiting for a wake-up that never comes.
      if (!started) continue;
    }
    boost::unique_lock<boost::mutex> lock(wakeMutex);
    // The predicate covers a wake-up sent before the wait began: wakePending is already true, so
    // the wait returns at once. Several wake-ups before it collapse into one.
    wakeCondition.wait(lock, [this] { return wakePending || stopRequested; });
    wakePending = false;
  }
}

void CMFTManager::WakePoller() {
  Lock lock(wakeMutex);
  wakePending = true;
  wakeCondition.notify_one();
}

void CMFTManager::RetrySenderEnded() {
  // activeLock is held while waking, so a hand-back sees either an active sender, whose end will
  // wake the poller, or an inactive one and wakes it itself.
  Lock lock(activeLock);
  retrySenderActive = false;
  WakePoller();
}

void CMFTManager::UnregisterIfFree(const std::string& transferId, CMFTTransferThread* sender) {
  // Waits for the map lock: nobody joins a sender while holding it, and a
  // sender that only tried it stayed registered, not running, whenever a
  // look-up held the lock at that moment.
  WriteLock lock(threadMapLock);
  auto it = threadMap.find(transferId);
  // A sender started again meanwhile stays registered.
  if (it != threadMap.end() && it->second.get() == sender && !sender->IsRunning()) threadMap.erase(it);
}

bool CMFTManager::AddMFTInfo(bool enableSend, bool retryOwned, std::string transferId) {
  // One exclusive lock from look-up to start: two callers for the same transfer cannot both find
  // it absent and register two senders.
  WriteLock lock(threadMapLock);
  auto it = threadMap.find(transferId);
  if (it == threadMap.end()) {
    if (stopRequested) return false;
    auto sender = boost::make_shared<CMFTTransferThread>(*this, transferId);
    sender->SetRetryOwned(retryOwned);
    it = threadMap.emplace(transferId, sender).first;
  }
  const boost::shared_ptr<CMFTTransferThread> sender = it->second;
  sender->SetEnableSend(enableSend);
  // The flag can only go from true to false on a registered sender. A poller-started sender
  // becomes the job's when a job calls with false, while a job's sender stays so when the poller
  // calls with true.
  if (sender->IsRetryOwned()) sender->SetRetryOwned(retryOwned);
  // False covers a sender that already runs as well as a failed start; the poller treats both
  // alike and takes the next id.
  if (sender->IsRunning()) return false;
  return sender->Start();
}

bool CMFTManager::InsertMFTInfo(const boost::shared_ptr<CMFTTransferInfo>& message) {
  return store.InsertMFTInfo(message);
}

bool CMFTManager::SavePropertyData(bool transferError, std::string transferId,
                                   const boost::shared_ptr<CPropertyDataBase>& options) {
  return store.ReplacePropertyData(transferError, transferId, options);
}

void CMFTManager::SetEnableSend(bool enableSend, std::string transferId) {
  WriteLock lock(threadMapLock);
  auto it = threadMap.find(transferId);
  if (it != threadMap.end()) it->second->SetEnableSend(enableSend);
}

bool CMFTManager::ExistTransferThread(std::string transferId) {
  ReadLock lock(threadMapLock);
  return threadMap.count(transferId) != 0;
}

boost::shared_ptr<CMFTTransferThread> CMFTManager::FindTransferThread(std::string transferId) {
  ReadLock lock(threadMapLock);
  auto it = threadMap.find(transferId);
  // The shared pointer keeps the sender alive for the caller even if it is unregistered right
  // after the lock is let go.
  return it == threadMap.end() ? boost::shared_ptr<CMFTTransferThread>() : it->second;
}

int CMFTManager::GetMFTInfoCount(std::string transferId, std::string idxList) {
  return store.CountMFTInfo(transferId, idxList);
}

std::vector<std::pair<int, std::wstring>> CMFTManager::SelectMFTInfo(const std::string& transferId) {
  std::vector<std::pair<int, std::wstring>> messages;
  for (const auto& info : store.SelectMFTInfo(-1, transferId, std::string()))
    messages.emplace_back(info->action, info->contents);
  return messages;
}

void CMFTManager::AddRetryTransferId(std::string transferId) {
  {
    Lock lock(retryListLock);
    retryTransferIds.push_back(transferId);
  }
  Lock lock(activeLock);
  // While a poller-started sender is active the new id just waits in the list: that sender's end
  // wakes the poller, which then takes it.
  if (!retrySenderActive) WakePoller();
}

void CMFTManager::InsertRetryTransferId(std::string transferId) {
  {
    Lock lock(retryListLock);
    retryTransferIds.push_front(transferId);
  }
  Lock lock(activeLock);
  if (!retrySenderActive) WakePoller();
}

void CMFTManager::StopAllTransferThreads() {
  std::map<std::string, boost::shared_ptr<CMFTTransferThread>> senders;
  {
    WriteLock lock(threadMapLock);
    for (auto& entry : threadMap)
      if (!entry.second->IsStopRequested()) entry.second->Stop(true);
    // The local map keeps the senders alive until they are joined. Each one's own UnregisterIfFree
    // then finds no entry and does nothing.
    senders.swap(threadMap);
  }
  // Joined outside the map lock: a sender's end may wait for activeLock,
  // which the poller holds while it waits for the map lock.
  for (auto& entry : senders) entry.second->Join();
}
