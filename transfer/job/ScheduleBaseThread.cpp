/*
 * Runs the worker threads of a schedule and keeps the files they work on. Each worker executes
 * Entry, and the Push methods feed requests to itemQueue. Listed keys go into pendingFiles, are
 * restored from earlier progress, and are then offered to a judge by WalkPendingFiles; files in
 * work are kept in a separate list. Workers, pending files and working files each have their own
 * lock. JoinWorkers only waits and does not close the queue, so the workers must have been given a
 * reason to end before it is called.
 */
#include "transfer/job/ScheduleBaseThread.h"

#include <algorithm>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <boost/thread/locks.hpp>

#include "common/PropertyDataBase.h"
#include "transfer/job/JobSettings.h"
#include "transfer/job/JobThread.h"
#include "transfer/job/JobContext.h"
#include "transfer/job/JobLog.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/TransferFileInfo.h"

using Lock = boost::lock_guard<boost::mutex>;

CScheduleBaseThread::CScheduleBaseThread(CJobContext* job, boost::shared_ptr<CPropertyDataBase> options,
                                         boost::shared_ptr<CFileInfoList> fileList,
                                         CTransferItemQueue* transferItemQueue)
    : job(job),
      options(std::move(options)),
      fileList(std::move(fileList)),
      transferItemQueue(transferItemQueue) {}

// Leaves job null. JobLog and RestoreListedFiles dereference it, so a schedule built this way must
// not reach them.
CScheduleBaseThread::CScheduleBaseThread(boost::shared_ptr<CPropertyDataBase> options,
                                         boost::shared_ptr<CFileInfoList> fileList,
                                         CTransferItemQueue* transferItemQueue)
    : CScheduleBaseThread(nullptr, std::move(options), std::move(fileList), transferItemQueue) {}

CScheduleBaseThread::~CScheduleBaseThread() { JoinWorkers(); }

// Ties the file intake and the joining of the workers to one object's lifetime. Declared after the
// members the workers use, it is destroyed before them, so the workers are joined while those
// members still exist.
CScheduleLifetime::CScheduleLifetime(CScheduleBaseThread& schedule) : schedule(schedule) {
  schedule.TakeListedFiles();
}

CScheduleLifetime::~CScheduleLifetime() { schedule.JoinWorkers(); }

void CScheduleBaseThread::Run(uint64_t maxSize, const std::atomic<int32_t>* sessions) {
  Lock lock(workerListLock);
  // Both values are set before the first worker starts, so the workers find them in place. The
  // sessions pointer is kept, so the counter must outlive its use here; a null pointer starts no
  // workers.
  maxSliceSize = maxSize;
  sessionCount = sessions;
  const int32_t count = sessions ? sessions->load() : 0;
  for (int32_t i = 0; i < count; ++i) StartWorkerLocked();
}

// The caller holds workerListLock. A thread that fails to start is not listed, so the list size
// that CloseQueue uses counts started workers only.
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
  // Keeps AddWorkerThread from adding a worker between reading the count and closing the queue.
  Lock lock(workerListLock);
  itemQueue.CloseWithItems(static_cast<int>(workerThreads.size()));
}

void CScheduleBaseThread::JoinWorkers() {
  // Held during all the joins, so a worker that calls AddWorkerThread, GetWorkerThreadCount or
  // CloseQueue meanwhile would wait for the very thread that is joining it. The list is not
  // emptied, so a later call passes the same threads to JoinJobThread again.
  Lock lock(workerListLock);
  for (const auto& worker : workerThreads) JoinJobThread(worker);
}

const CJobLog& CScheduleBaseThread::JobLog() const { return job->GetJobLog(); }

void CScheduleBaseThread::TakeListedFiles() {
  {
    Lock lock(pendingFileLock);
    for (const std::string& key : fileList->GetUniqueIdList()) pendingFiles.push_back(key);
  }
  // Called after the block has released pendingFileLock, because RestoreListedFiles takes that
  // non-recursive mutex itself.
  RestorePendingFiles();
}

void CScheduleBaseThread::RestoreListedFiles(const RestoredFileBooking& book) {
  const int countedByRun = job->GetRunCountedFileCount();
  int position = 0;
  Lock lock(pendingFileLock);
  for (auto it = pendingFiles.begin(); it != pendingFiles.end();) {
    // Counts places in the original list, including erased files and keys without a record. With
    // countedByRun 2 and three keys, the flags are true, true, false.
    const bool sizeCounted = position++ < countedByRun;
    const auto file = boost::dynamic_pointer_cast<CTransferFileInfo>(fileList->FindFileInfo(*it));
    if (!file) {
      ++it;
      continue;
    }
    // Runs for completed files too, before they leave the list. pendingFileLock is held, so the
    // callback must not call methods that take it.
    book(*file, sizeCounted);
    if (file->IsTransferCompleted()) {
      it = ErasePendingFile(it);
      job->IncreaseCompletedFileCount();
      continue;
    }
    file->ResetTransferState();
    file->ResetIncompleteFileSlices();
    ++it;
  }
}

void CScheduleBaseThread::AddPendingFile(const std::string& key) {
  Lock lock(pendingFileLock);
  pendingFiles.push_back(key);
}

void CScheduleBaseThread::RemovePendingFile(const std::string& key) {
  Lock lock(pendingFileLock);
  const auto it = std::find(pendingFiles.begin(), pendingFiles.end(), key);
  if (it != pendingFiles.end()) ErasePendingFile(it);
}

bool CScheduleBaseThread::RestoreResumeInfo(const boost::shared_ptr<CTransferFileInfo>&, std::string) {
  return false;
}

// The judge runs under pendingFileLock and must not call back into methods that take it. Keys
// without a record are stepped over and stay pending.
boost::shared_ptr<CTransferFileInfo> CScheduleBaseThread::WalkPendingFiles(const PendingJudge& judge) {
  Lock lock(pendingFileLock);
  for (auto it = pendingFiles.begin(); it != pendingFiles.end();) {
    const std::string key = *it;
    const boost::shared_ptr<CFileInfo> file = fileList->FindFileInfo(key);
    if (!file) {
      ++it;
      continue;
    }
    switch (judge(key, file)) {
      case PendingStep::kKeep:
        ++it;
        break;
      case PendingStep::kDrop:
        it = ErasePendingFile(it);
        break;
      case PendingStep::kTake:
        // The key stays in pendingFiles; taking a file does not remove it. The result is null when
        // the record is not a CTransferFileInfo.
        return boost::dynamic_pointer_cast<CTransferFileInfo>(file);
      case PendingStep::kEnd:
        return {};
    }
  }
  return {};
}

std::deque<std::string>::iterator CScheduleBaseThread::ErasePendingFile(std::deque<std::string>::iterator it) {
  // The caller holds pendingFileLock, so a woken waiter cannot look at the list until the erase
  // below is done and the lock released.
  pendingFilesTaken.notify_all();
  return pendingFiles.erase(it);
}

void CScheduleBaseThread::ForgetFinishedFile(const std::string& key) {
  Lock lock(pendingFileLock);
  if (!fileList->removeFinishedFiles) return;
  // A key that is pending again still needs its record. The lock spans test and removal, so
  // AddPendingFile cannot slip in between.
  if (std::find(pendingFiles.begin(), pendingFiles.end(), key) != pendingFiles.end()) return;
  fileList->RemoveFileInfo(key);
}

int CScheduleBaseThread::GetPendingFileCount() const {
  Lock lock(pendingFileLock);
  return static_cast<int>(pendingFiles.size());
}

bool CScheduleBaseThread::WaitPendingFilesAtMost(int count, int milliseconds,
                                                 const std::function<bool()>& stopped) const {
  boost::unique_lock<boost::mutex> lock(pendingFileLock);
  const auto fewEnough = [&] { return pendingFiles.size() <= static_cast<size_t>(std::max(count, 0)); };
  pendingFilesTaken.wait_for(lock, boost::chrono::milliseconds(milliseconds),
                             [&] { return fewEnough() || (stopped && stopped()); });
  // The answer depends on the list alone: a wait ended by the timeout or by stopped returns false
  // if too many files remain. A negative count is treated as 0.
  return fewEnough();
}

void CScheduleBaseThread::WakePendingFileWaits() const {
  // Without the lock, the wake could fall between a waiter's test and its sleep and be lost. The
  // state that stopped reads must be changed before this call.
  Lock lock(pendingFileLock);
  pendingFilesTaken.notify_all();
}

void CScheduleBaseThread::AddWorkingFile(const std::string& key, boost::shared_ptr<CTransferFileInfo> record) {
  Lock lock(workingFileLock);
  workingFiles.push_back({key, std::move(record)});
}

bool CScheduleBaseThread::RemoveWorkingFile(const std::string& key) {
  Lock lock(workingFileLock);
  const auto it = std::find_if(workingFiles.begin(), workingFiles.end(),
                               [&key](const WorkingFile& entry) { return entry.key == key; });
  // When several threads finish one file, each entry yields true just once, so the result tells a
  // caller whether it was the one that removed it.
  if (it == workingFiles.end()) return false;
  workingFiles.erase(it);
  return true;
}

int CScheduleBaseThread::GetWorkingFileCount() const {
  Lock lock(workingFileLock);
  return static_cast<int>(workingFiles.size());
}

std::string CScheduleBaseThread::GetWorkingFile(int index) const {
  Lock lock(workingFileLock);
  // The list may shrink after the caller read the count, so an index that was valid then can give
  // an empty key here.
  if (index < 0 || static_cast<size_t>(index) >= workingFiles.size()) return {};
  return workingFiles[static_cast<size_t>(index)].key;
}

void CScheduleBaseThread::GetSliceSize(const boost::shared_ptr<CTransferFileInfo>& fileInfo) {
  // A slice size already set is kept. Otherwise a file that has slices passes on their effective
  // size, so that the choice can take them into account; 0 stands for no slices.
  if (!fileInfo || fileInfo->GetSliceSize() > 0) return;
  SetFileSliceSize(*fileInfo, fileInfo->GetFileSliceCount() > 0 ? fileInfo->GetEffectiveSliceSize() : 0,
                   options && options->IsPreSignedUrl() && !fileInfo->IsUsePresignedUrl());
}

void CScheduleBaseThread::SetFileSliceSize(CTransferFileInfo& fileInfo, int64_t existingSliceSize,
                                           bool limitPreSignedParts) const {
  JobSettings::FileSlicing slicing;
  // maxSliceSize is stored by Run, so the job's maximum counts here only once Run has been called.
  slicing.jobMaximum = maxSliceSize;
  slicing.fileSize = fileInfo.GetFileSize();
  slicing.existingSliceSize = existingSliceSize;
  slicing.limitPreSignedParts = limitPreSignedParts;
  slicing.encrypted = fileInfo.IsCrypt();
  fileInfo.SetSliceSize(JobSettings::FileSliceSize(slicing));
}
