#include "transfer/job/ScheduleBaseThread.h"

#include <algorithm>
#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>

#include "transfer/job/JobThread.h"

using Lock = boost::lock_guard<boost::mutex>;

CScheduleBaseThread::CScheduleBaseThread(boost::shared_ptr<CPropertyDataBase> options,
                                         boost::shared_ptr<CFileInfoList> fileList,
                                         CTransferItemQueue* transferItemQueue)
    : options(std::move(options)), fileList(std::move(fileList)), transferItemQueue(transferItemQueue) {}

CScheduleBaseThread::~CScheduleBaseThread() { JoinWorkers(); }

void CScheduleBaseThread::Run(uint64_t maxSize, const std::atomic<int32_t>* sessions) {
  Lock lock(workerListLock);
  maxSliceSize = maxSize;
  sessionCount = sessions;
  const int32_t count = sessions ? sessions->load() : 0;
  for (int32_t i = 0; i < count; ++i) StartWorkerLocked();
}

bool CScheduleBaseThread::StartWorkerLocked() {
  boost::shared_ptr<boost::thread> worker = StartJobThread([this] { Entry(); });
  if (!worker) return false;
  workerThreads.push_back(worker);
  return true;
}

bool CScheduleBaseThread::AddWorkerThread() {
  Lock lock(workerListLock);
  return StartWorkerLocked();
}

int CScheduleBaseThread::GetWorkerThreadCount() {
  Lock lock(workerListLock);
  return static_cast<int>(workerThreads.size());
}

void CScheduleBaseThread::PushNextRequest(const std::string& key) {
  itemQueue.PushBack(boost::make_shared<CScheduleItem>(CScheduleItem::kNext, key));
}

void CScheduleBaseThread::PushFileItem(const std::string& key, int64_t startOffset, int64_t endOffset) {
  itemQueue.PushBack(boost::make_shared<CSliceScheduleItem>(key, startOffset, endOffset));
}

void CScheduleBaseThread::PushNamedItem(const std::string& key) {
  itemQueue.PushIfOpen(boost::make_shared<CScheduleItem>(CScheduleItem::kAttachCompleted, key));
}

void CScheduleBaseThread::PushRecreateRequest(const std::string& key) {
  itemQueue.PushIfOpen(boost::make_shared<CScheduleItem>(CScheduleItem::kRecreate, key));
}

void CScheduleBaseThread::PushSkipRequest(const std::string& key) {
  itemQueue.PushIfOpen(boost::make_shared<CScheduleItem>(CScheduleItem::kSkip, key));
}

void CScheduleBaseThread::CloseQueue() {
  Lock lock(workerListLock);
  itemQueue.CloseWithItems(static_cast<int>(workerThreads.size()));
}

void CScheduleBaseThread::JoinWorkers() {
  Lock lock(workerListLock);
  for (const auto& worker : workerThreads) JoinJobThread(worker);
}

void CScheduleBaseThread::AddPendingFile(const std::string& key) {
  Lock lock(pendingFileLock);
  pendingFiles.push_back(key);
}

void CScheduleBaseThread::RemovePendingFile(const std::string& key) {
  Lock lock(pendingFileLock);
  const auto it = std::find(pendingFiles.begin(), pendingFiles.end(), key);
  if (it != pendingFiles.end()) pendingFiles.erase(it);
}

int CScheduleBaseThread::GetPendingFileCount() const {
  Lock lock(pendingFileLock);
  return static_cast<int>(pendingFiles.size());
}
