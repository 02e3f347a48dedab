#include "notify/RetryTransferManagerThread.h"

#include <algorithm>

#include <boost/chrono/duration.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/thread.hpp>

#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "common/VeloLog.h"
#include "common/VeloSingleton.h"
#include "notify/RetryTransferReceiver.h"
#include "service/ComponentLog.h"
#include "service/VelosvcConfig.h"
#include "store/TransferInfoDBManager.h"
#include "transfer/job/JobThread.h"
#include "transfer/model/TransferBaseInfo.h"

namespace {

using Singleton = CVeloSingleton<CRetryTransferManagerThread>;

// The count a remote stop stores: past every range of the scenario, so the
// transfer stays unqueued even if its stop mark were cleared.
constexpr int32_t kStoppedRetryCount = 999999;

// The scheduler's own log: the service log, with the debug switch of the
// data folder's property.conf as it stands when the scheduler is made.
boost::shared_ptr<CVeloLog> MakeSchedulerLog() {
  auto options = boost::make_shared<CPropertyDataBase>();
  const std::string dataFolder = CVelosvcConfig::GetInstance()->GetLogPath();
  if (!dataFolder.empty()) options->LoadFromDataFolder(dataFolder);
  CVeloLog::Init();
  return boost::make_shared<CVeloLog>(false, options);
}

constexpr int64_t kLongestWaitMillis = 86400 * 1000;

bool IsRetriedType(int32_t type) { return type == TRANSFER_INFO_UPLOAD || type == TRANSFER_INFO_DOWNLOAD; }

}  // namespace

// ---- process-wide instance ----

boost::shared_ptr<CRetryTransferManagerThread> CRetryTransferManagerThread::GetInstance() {
  bool created = false;
  boost::shared_ptr<CRetryTransferManagerThread> instance = Singleton::Get(&created);
  if (!created) return instance;
  if (!instance->thread) {
    // No thread: the scheduler is not kept, and the next call tries again.
    Singleton::ReleaseIf(instance);
    return {};
  }
  WriteComponentLog(L"CRetryTransferManagerThread::GetInstance created\r\n");
  return instance;
}

void CRetryTransferManagerThread::ReleaseInstance() {
  const boost::shared_ptr<CRetryTransferManagerThread> released = Singleton::Release();
  if (!released) return;
  released->Stop();
  WriteComponentLog(L"CRetryTransferManagerThread::ReleaseInstance\r\n");
}

CRetryTransferManagerThread::CRetryTransferManagerThread()
    : scenario(MakeDefaultRetryScenario()),
      log(MakeSchedulerLog()),
      clock([] { return boost::posix_time::microsec_clock::universal_time(); }) {
  thread = StartJobThread([this] { Entry(); });
}

CRetryTransferManagerThread::~CRetryTransferManagerThread() { Stop(); }

void CRetryTransferManagerThread::Stop() {
  stopFlag = true;
  WakeScheduler();
  JoinJobThread(thread);
  std::vector<boost::shared_ptr<boost::thread>> joined;
  {
    boost::lock_guard<boost::mutex> lock(loaderMutex);
    joined.swap(loaders);
  }
  for (const auto& loader : joined) {
    if (loader->get_id() == boost::this_thread::get_id())
      loader->detach();  // the last holder let go on the loader itself, which returns next
    else
      loader->join();
  }
}

// ---- public operations ----

void CRetryTransferManagerThread::LoadTransfer() {
  WriteComponentLog(L"CRetryTransferManagerThread::LoadTransfer\r\n");
  auto loader = boost::make_shared<boost::thread>(&CRetryTransferManagerThread::LoadStoredTransfers,
                                                  shared_from_this());
  boost::lock_guard<boost::mutex> lock(loaderMutex);
  loaders.push_back(std::move(loader));
}

void CRetryTransferManagerThread::AddRetryTransfer(const boost::shared_ptr<CTransferBaseInfo>& info) {
  InsertRetryItem(info);
  WakeScheduler();
}

boost::shared_ptr<CTransferBaseInfo> CRetryTransferManagerThread::FindRetryTransfer(const std::wstring& transferId) {
  boost::lock_guard<boost::mutex> lock(queueMutex);
  const auto found = queue.find(transferId);
  return found == queue.end() ? boost::shared_ptr<CTransferBaseInfo>() : found->second;
}

void CRetryTransferManagerThread::RemoveRetryTransfer(const std::wstring& transferId) {
  boost::shared_ptr<CTransferBaseInfo> removed;
  {
    // Out of the queue before its state goes, so it cannot be launched
    // while its files are being deleted.
    boost::lock_guard<boost::mutex> lock(queueMutex);
    const auto found = queue.find(transferId);
    if (found != queue.end()) {
      removed = found->second;
      queue.erase(found);
    }
  }
  if (removed) DeleteStoredTransfer(removed);
  WakeScheduler();
}

bool CRetryTransferManagerThread::RestartRetryTransfer(const std::string& transferId) {
  const auto store = CTransferInfoDBManager::GetInstance();
  const boost::shared_ptr<CTransferBaseInfo> record = store->SelectTransferInfo(transferId);
  if (!record) return false;
  record->isRetryTransfer = true;
  record->retryTransferCount = -1;
  record->isStopRetry = false;
  if (!store->ReplaceTransferBaseInfo(record)) return false;
  AddRetryTransfer(record);
  return true;
}

void CRetryTransferManagerThread::StopRetryTransfer(const std::string& transferId) {
  const auto store = CTransferInfoDBManager::GetInstance();
  const boost::shared_ptr<CTransferBaseInfo> record = store->SelectTransferInfo(transferId);
  if (!record) return;
  record->retryTransferCount = kStoppedRetryCount;
  record->isStopRetry = true;
  if (!store->ReplaceTransferBaseInfo(record)) return;
  // No wake: a scheduler waiting for this transfer looks the queue up again
  // before it launches, and finds it gone.
  EraseRetryItem(Utf8ToWide(transferId));
}

void CRetryTransferManagerThread::SetClock(Clock replacement) {
  {
    boost::lock_guard<boost::mutex> lock(clockMutex);
    clock = std::move(replacement);
  }
  WakeScheduler();
}

void CRetryTransferManagerThread::WakeScheduler() {
  boost::lock_guard<boost::mutex> lock(wakeMutex);
  ++wakeCount;
  wakeCondition.notify_one();
}

// ---- the queue ----

void CRetryTransferManagerThread::InsertRetryItem(const boost::shared_ptr<CTransferBaseInfo>& info) {
  if (!info || !IsRetriedType(info->transferInfoType)) return;
  const std::wstring key = Utf8ToWide(info->GetTransferId());
  const int32_t delay = GetRetryDelay(scenario, info->retryTransferCount);
  if (delay < 0) return;
  const boost::posix_time::ptime now = Now();
  boost::lock_guard<boost::mutex> lock(queueMutex);
  if (info->lastTransferTime.is_special())
    // Never run, so no time to count from: the wait starts now rather than
    // the record counting as overdue.
    info->nextTransferTime = now + boost::posix_time::seconds(delay);
  else
    info->SetNextTransferTime(delay);
  queue[key] = info;
}

void CRetryTransferManagerThread::EraseRetryItem(const std::wstring& transferId) {
  boost::shared_ptr<CTransferBaseInfo> erased;  // released after the lock
  boost::lock_guard<boost::mutex> lock(queueMutex);
  const auto found = queue.find(transferId);
  if (found == queue.end()) return;
  erased = found->second;
  queue.erase(found);
}

size_t CRetryTransferManagerThread::GetRetryItemCount() {
  boost::lock_guard<boost::mutex> lock(queueMutex);
  return queue.size();
}

void CRetryTransferManagerThread::ClearRetryItems() {
  RetryQueue cleared;
  {
    boost::lock_guard<boost::mutex> lock(queueMutex);
    cleared.swap(queue);
  }
}

CRetryTransferManagerThread::RetryChoice CRetryTransferManagerThread::SelectNextRetryItem() {
  RetryChoice choice;
  boost::lock_guard<boost::mutex> lock(queueMutex);
  for (auto it = queue.begin(); it != queue.end();) {
    const boost::shared_ptr<CTransferBaseInfo>& record = it->second;
    if (record->isStopRetry) {
      it = queue.erase(it);
      continue;
    }
    if (record->maxRetryTransferCount >= 1 && record->retryTransferCount >= record->maxRetryTransferCount - 1) {
      // Its last allowed run has failed: stopped for good, also after a
      // restart of the service.
      CTransferInfoDBManager::GetInstance()->SetStopRetry(record->GetTransferId(), true);
      it = queue.erase(it);
      continue;
    }
    // Later keys win ties: only a strictly earlier choice stays.
    if (!choice.record || !(choice.nextTransferTime < record->nextTransferTime))
      choice = {it->first, record, record->nextTransferTime};
    ++it;
  }
  return choice;
}

bool CRetryTransferManagerThread::LaunchRetryItem(const RetryChoice& choice) {
  const boost::shared_ptr<CRetryTransferReceiver> receiver = GetRetryTransferReceiver();
  if (!receiver) return false;
  {
    boost::lock_guard<boost::mutex> lock(queueMutex);
    // A remove, stop or new record that came during the wait holds.
    const auto found = queue.find(choice.key);
    if (found == queue.end() || found->second != choice.record || choice.record->isStopRetry) return true;
    choice.record->lastTransferTime = Now();
    ++choice.record->retryTransferCount;
    // Out of the queue before the run starts: a run that fails at once and
    // queues the record again must not have that entry erased after it.
    queue.erase(found);
  }
  if (choice.record->transferInfoType == TRANSFER_INFO_UPLOAD)
    receiver->PushUpload(choice.record);
  else
    receiver->PushDownload(choice.record);
  return true;
}

void CRetryTransferManagerThread::DeleteStoredTransfer(const boost::shared_ptr<CTransferBaseInfo>& record) {
  const auto store = CTransferInfoDBManager::GetInstance();
  const std::string transferId = record->GetTransferId();
  if (record->isUpload) {
    store->RemoveTransferUploadFileInfoDB(transferId);
    store->RemoveTransferUploadFileSliceDB(transferId);
    store->RemoveSendRelayFileSliceDB(transferId);
    store->RemoveLastFolderDB(transferId);
  } else {
    store->DeleteDownloadResumeFileInfoByTransferId(transferId);
    store->RemoveTransferDownloadFileInfoDB(transferId);
    store->RemoveTransferDownloadFileSliceDB(transferId);
  }
  store->DeleteTransferInfo(transferId);
}

// ---- threads ----

void CRetryTransferManagerThread::LoadStoredTransfers(const boost::shared_ptr<CRetryTransferManagerThread>& self) {
  const auto store = CTransferInfoDBManager::GetInstance();
  for (const std::string& transferId : store->SelectTransferIdList()) {
    if (self->IsStopping()) return;
    if (self->beforeLoadRecord) self->beforeLoadRecord(transferId);
    if (self->IsStopping()) return;
    const boost::shared_ptr<CTransferBaseInfo> record = store->SelectTransferInfo(transferId);
    if (record && !record->isStopRetry) self->AddRetryTransfer(record);
  }
}

void CRetryTransferManagerThread::Entry() {
  for (;;) {
    // Read before anything is looked at: any change after this ends the
    // waits below at once.
    const uint64_t seen = WakeCount();
    WriteLog(CVeloLog::kLine, L"CRetryTransferManagerThread::Entry()\r\n");
    if (IsStopping()) break;
    if (GetRetryItemCount() == 0) {
      WaitForWake(seen, std::nullopt);
      continue;
    }
    const RetryChoice choice = SelectNextRetryItem();
    if (!choice.record) continue;
    const boost::posix_time::ptime now = Now();
    if (now < choice.nextTransferTime) {
      WaitForWake(seen, choice.nextTransferTime - now);
      if (IsStopping()) break;
      if (Now() < choice.nextTransferTime) continue;  // woken early
    }
    if (IsStopping()) break;
    // Without a receiver the record waits for one (its registration wakes).
    if (!LaunchRetryItem(choice)) WaitForWake(seen, std::nullopt);
  }
  ClearRetryItems();
  WriteLog(CVeloLog::kAsIs, L"CRetryTransferManagerThread::Entry End\r\n");
}

uint64_t CRetryTransferManagerThread::WakeCount() {
  boost::lock_guard<boost::mutex> lock(wakeMutex);
  return wakeCount;
}

void CRetryTransferManagerThread::WaitForWake(uint64_t seen,
                                              std::optional<boost::posix_time::time_duration> limit) {
  boost::unique_lock<boost::mutex> lock(wakeMutex);
  const auto woken = [&] { return IsStopping() || wakeCount != seen; };
  if (!limit) {
    wakeCondition.wait(lock, woken);
    return;
  }
  // Rounded up, so the wait does not end just before the due time; at most
  // a day at a time (the loop looks again), so a time stored far ahead
  // cannot overflow the wait.
  const int64_t micros = limit->is_special() ? kLongestWaitMillis * 1000 : limit->total_microseconds();
  const int64_t millis = micros <= 0 ? 0 : std::min(kLongestWaitMillis, micros / 1000 + 1);
  wakeCondition.wait_for(lock, boost::chrono::milliseconds(millis), woken);
}

boost::posix_time::ptime CRetryTransferManagerThread::Now() {
  Clock current;
  {
    boost::lock_guard<boost::mutex> lock(clockMutex);
    current = clock;
  }
  return current();
}

void CRetryTransferManagerThread::WriteLog(int flags, const wchar_t* text) {
  if (log->IsOn(CVeloLog::kDebug)) log->Write(CVeloLog::kDebug, flags, text);
}
