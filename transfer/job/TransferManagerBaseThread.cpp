// Construction, life cycle, workers, hand-off of files and work, logging.
// Callbacks, errors and MFT reports: TransferManagerNotify.cpp; the run
// skeleton: TransferManagerRun.cpp.
#include "transfer/job/TransferManagerBaseThread.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <algorithm>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>

#include "common/PropertyDataBase.h"
#include "common/StringTable.h"
#include "common/SystemHelper.h"
#include "common/VeloTransferLog.h"
#include "transfer/job/CreateFileInfoBaseThread.h"
#include "transfer/job/JobThread.h"
#include "transfer/job/ScheduleBaseThread.h"
#include "transfer/job/SessionManagerThread.h"
#include "transfer/job/TransferBaseThread.h"
#include "transfer/job/TransferStatusThread.h"
#include "transfer/model/AdditionFileInfoQueue.h"
#include "transfer/model/FileInfo.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/FileSlice.h"

namespace {

using Lock = boost::lock_guard<boost::mutex>;
using ReadLock = boost::shared_lock<boost::shared_mutex>;

// A null table is swapped for an empty one, so a caller may pass no message table at all.
boost::shared_ptr<CStringTable> TableOrDefault(boost::shared_ptr<CStringTable> table) {
  return table ? table : boost::make_shared<CStringTable>();
}

// With "multiAdapter" off the local addresses are not looked up and the set stays empty.
AdapterAddressSet AdaptersFor(const boost::shared_ptr<CPropertyDataBase>& options) {
  return options->multiAdapter ? AdapterAddressSet(GetLocalIpAddressList()) : AdapterAddressSet();
}

}  // namespace

// Forwards with a null addition queue. The manager then works from the file list alone:
// WaitTransferCompleted returns as soon as the list is complete and the counts match, without
// asking the file-info thread.
CTransferManagerBaseThread::CTransferManagerBaseThread(boost::shared_ptr<CPropertyDataBase> options,
                                                       boost::shared_ptr<CFileInfoList> fileList,
                                                       int mftReportEnabled,
                                                       boost::shared_ptr<CStringTable> messageTable)
    : CTransferManagerBaseThread(std::move(options), std::move(fileList), nullptr, mftReportEnabled,
                                 std::move(messageTable)) {}

// The initializers further down read this->options, because the parameter of the same name has
// already been moved from. Members are initialized in the order of their declaration, so options
// and fileInfoList must stay declared ahead of the members built from them. The options pointer
// must not be null: the error record's values are read through it here.
CTransferManagerBaseThread::CTransferManagerBaseThread(
    boost::shared_ptr<CPropertyDataBase> options, boost::shared_ptr<CFileInfoList> fileList,
    boost::shared_ptr<CAdditionFileInfoQueue> additionQueue, int mftReportEnabled,
    boost::shared_ptr<CStringTable> messageTable)
    : options(std::move(options)),
      fileInfoList(std::move(fileList)),
      additionQueue(std::move(additionQueue)),
      messageTable(TableOrDefault(std::move(messageTable))),
      transferLog(boost::make_shared<CVeloTransferLog>(false, this->options)),
      jobLog(transferLog),
      adapterAddresses(AdaptersFor(this->options)),
      mftReporter(this->options, mftReportEnabled != 0),
      progress(this, fileInfoList),
      errorRecord(this->options->retryTransferCount, this->options->retryTransferDelay) {}

// The job thread is joined first, so the run can still use the callbacks and workers up to its
// last step. Only then are the callbacks dropped and any workers left behind stopped and joined.
CTransferManagerBaseThread::~CTransferManagerBaseThread() {
  {
    Lock lock(jobThreadLock);
    JoinJobThread(jobThread);
  }
  ClearCallbacks();
  // A released run left nothing to stop or join, and the addition queue it
  // shared belongs to the owner's next run by now: stopping it here would
  // end that run's file-list thread before it took the list's end.
  if (released) return;
  // A run that never started (or an owner that never joined) may leave
  // workers behind; none may outlive the members it uses.
  EndDecisionWaits();
  // Derived parts are already destroyed at this point, so the call names this class's version
  // outright. Stopping has to come before the join below, which would otherwise wait for sessions
  // that nobody told to end.
  CTransferManagerBaseThread::StopTransferThreads();
  JoinWorkerThreads();
}

// Releases whatever the owner's callbacks hold on to. A callback added to the manager needs its
// line here too, or its captures live on until the member itself is destroyed.
void CTransferManagerBaseThread::ClearCallbacks() {
  mftReporter.SetSendCallback({});
  proxyLookupCallback = nullptr;
  transferResultCallback.clear();
  transfersRunningCallback.clear();
  transferEndCallback.clear();
  mftReportCallback.clear();
  duplicateFileCallback.clear();
  transferPhaseCallback.clear();
  sliceRecreatedCallback.clear();
  uploadSliceCompletedCallback.clear();
  sliceTransferredCallback.clear();
  saveFileCallback.clear();
  fileProgressCallback.clear();
  fileStatusCallback.clear();
  uploadFileInfoCallback.clear();
  errorReportCallback.clear();
  transferPauseCallback.clear();
  transferErrorCallback.clear();
  transferCancelCallback.clear();
  checkTimeoutCallback.clear();
  sliceCompletedCallback.clear();
  fileCompleteCallback.clear();
  transferCompleteCallback.clear();
  transferStartCallback.clear();
}

// ---- life cycle ----

bool CTransferManagerBaseThread::Start(bool continued, bool notifyEnd) {
  // Both flags are captured by value because Start returns while the run may still be going on.
  boost::shared_ptr<boost::thread> started =
      StartJobThread([this, continued, notifyEnd] { Run(continued, notifyEnd); });
  // When no thread could be created, jobThread keeps its former value and the caller learns of the
  // failure from the result.
  if (!started) return false;
  Lock lock(jobThreadLock);
  // A manager runs once; a second Start after the first run ended replaces
  // the joined thread.
  JoinJobThread(jobThread);
  jobThread = started;
  return true;
}

// The lock is held for the whole wait, so a second Join or a Start blocks until the run has ended.
// Code on the job thread must not call either one, since it would wait for itself.
void CTransferManagerBaseThread::Join() {
  Lock lock(jobThreadLock);
  JoinJobThread(jobThread);
}

// Frees what a finished run no longer needs while the manager itself stays alive, for instance to
// be asked for its file list. It waits for the run first. The released flag set at the end makes
// the destructor skip its stop and join steps.
void CTransferManagerBaseThread::ReleaseRun() {
  Join();
  // Every worker was stopped and joined by the run; their objects go here,
  // outside the locks (each one's release joins nothing that still runs).
  std::vector<boost::shared_ptr<CTransferBaseThread>> sessions;
  boost::shared_ptr<CScheduleBaseThread> schedule;
  boost::shared_ptr<CCreateFileInfoBaseThread> fileInfo;
  {
    Lock lock(threadListLock);
    schedule.swap(scheduleThread);
    fileInfo.swap(fileInfoThread);
  }
  {
    Lock lock(sessionLock);
    sessions.swap(transferThreads);
  }
  // Created and joined by the run, which has ended.
  statusThread.reset();
  sessionManager.reset();
  // Work items or stop markers that no session took are dropped here.
  transferItemQueue.Clear();
  sessions.clear();
  schedule.reset();
  fileInfo.reset();
  transferLog->CloseFiles();
  released = true;
}

// Works in two stages: first set the flags and wake each kind of wait, then take runLock and shut
// down queues and workers. A pause takes the same path as a stop and differs only in pauseFlag.
void CTransferManagerBaseThread::Stop(bool pause) {
  // The flags first: a run waiting under runLock (for the first file, or for
  // the owner's decision) must see the stop to let go of the lock.
  {
    // Both flags change while both locks are held, so a thread that sees the stop under stopLock
    // and then takes pauseLock also sees whether it was a pause. The order is stopLock before
    // pauseLock.
    boost::unique_lock<boost::shared_mutex> stopGuard(stopLock);
    Lock pauseGuard(pauseLock);
    pauseFlag = pause;
    stopFlag = true;
    stopSeen = true;
  }
  // Every wait of a worker ends now, wherever the job is.
  stopEvent.Set();
  {
    // The flag is set under the condition's own mutex. Otherwise a waiter that had just tested it
    // and was about to sleep could miss the notification.
    Lock lock(fileInfoLock);
    fileInfoWaitEnded = true;
    fileInfoCondition.notify_all();
  }
  EndDecisionWaits();

  Lock run(runLock);
  if (additionQueue) additionQueue->SetStop(true);
  if (auto thread = GetFileInfoThread()) thread->SetStop(true);
  StopTransferThreads();
  // Wakes WaitTransferCompleted without counting a file, so that it looks at the stop and error
  // state.
  PostTransferCompletedItem(false);
}

bool CTransferManagerBaseThread::ParseFileInfo(const WJsonValue&) { return true; }

// ---- workers ----

bool CTransferManagerBaseThread::CreateTransferStatusThread() {
  // An existing status thread is kept and false returned, so a second call cannot replace one that
  // may be running.
  if (statusThread) return false;
  statusThread = boost::make_shared<CTransferStatusThread>(this, options);
  return true;
}

// Needs CreateTransferStatusThread first. If the status thread starts but its MFT worker does not,
// the result is false and the started thread runs on until JoinWorkerThreads stops it.
bool CTransferManagerBaseThread::RunTransferStatusThread() {
  if (IsCancel() || IsError() || !statusThread) return false;
  if (!statusThread->Start()) return false;
  return statusThread->StartMftWorker();
}

bool CTransferManagerBaseThread::RunScheduleThread() {
  // The flags are read before the thread-list lock (the lock order puts
  // them above it); a stop or error that comes in between is handled by the
  // workers, which end on it, and by the run, which joins them.
  if (IsCancel() || IsError()) return false;
  Lock lock(threadListLock);
  if (!scheduleThread) return false;
  // Tops the queue up to two requests per session. With 4 sessions and 3 requests queued, 8 - 3 =
  // 5 are added; with 10 queued the result is -2 and the loop adds none.
  const int wanted = 2 * sessionCount - scheduleThread->GetQueuedRequestCount();
  for (int i = 0; i < wanted; ++i) scheduleThread->PushNextRequest(std::string());
  scheduleThread->Run(maxSliceSize, &sessionCount);
  // Success is judged by the workers that exist after the call, so one worker is enough.
  return scheduleThread->GetWorkerThreadCount() > 0;
}

bool CTransferManagerBaseThread::RunSessionManagerThread() {
  if (IsCancel() || IsError()) return false;
  if (!sessionManager) sessionManager = boost::make_shared<CSessionManagerThread>(this, options);
  return sessionManager->Run();
}

// Tells the schedule and the sessions to end but waits for none of them; JoinWorkerThreads does
// that. The locks are taken in the order threadListLock, sessionLock, and other code that needs
// both must keep to it.
void CTransferManagerBaseThread::StopTransferThreads() {
  Lock threadList(threadListLock);
  Lock sessionGuard(sessionLock);
  workersStopping = true;
  if (scheduleThread) scheduleThread->CloseQueue();
  // The list's length, should the count already be back at 0 while
  // sessions are held (a stop after the run ended).
  const int sessions = std::max<int>(sessionCount, static_cast<int>(transferThreads.size()));
  if (sessions > 0) {
    transferItemQueue.Stop(sessions);
    for (const auto& thread : transferThreads)
      if (thread) thread->SetStop(true);
  }
  // A session pausing on the stop event reads its own stop flag again.
  stopEvent.Notify();
}

// Waits for the workers to end. Sessions and schedule workers are only joined here, so
// StopTransferThreads must have run before. The session list is read after the session manager has
// been joined, so whatever that thread did to the list is seen.
void CTransferManagerBaseThread::JoinWorkerThreads() {
  EndDecisionWaits();
  StopFileInfoThread();
  if (statusThread) statusThread->StopAndJoin();
  if (sessionManager) sessionManager->StopAndJoin();
  if (auto schedule = GetScheduleThread()) schedule->JoinWorkers();
  std::vector<boost::shared_ptr<CTransferBaseThread>> sessions;
  {
    // Only the copy is made under the lock. Joining under it would deadlock with a thread that
    // needs sessionLock before it can end.
    Lock lock(sessionLock);
    sessions = transferThreads;
  }
  for (const auto& session : sessions)
    if (session) session->Join();
}

// The queue is stopped before the join, so that the file-info thread is not left waiting for more
// entries while this thread waits for it.
void CTransferManagerBaseThread::StopFileInfoThread() {
  if (additionQueue) additionQueue->SetStop(true);
  if (auto thread = GetFileInfoThread()) thread->StopAndJoin();
}

// The caller holds fileInfoLock, which guards fileInfoWaitEnded. A completed list ends the wait
// even when it is empty, as no first file will come.
bool CTransferManagerBaseThread::FirstFileWaitOverLocked() const {
  return fileInfoWaitEnded || fileInfoList->GetFileInfoCount() > 0 || fileInfoList->GetListCount() > 0 ||
         fileInfoList->IsFileListCompleted();
}

void CTransferManagerBaseThread::WaitFileInfoAdded() {
  boost::unique_lock<boost::mutex> lock(fileInfoLock);
  // The count tells a real notice from a spurious wake-up: with 5 seen, only a change to 6 or more
  // ends the wait by that test. A notice given before this line is not noticed by the count, but
  // the file it announced is found by the other test.
  const uint64_t seen = fileInfoNotices;
  fileInfoCondition.wait(lock, [&] { return fileInfoNotices != seen || FirstFileWaitOverLocked(); });
}

void CTransferManagerBaseThread::NotifyFileInfoAdded() {
  Lock lock(fileInfoLock);
  ++fileInfoNotices;
  fileInfoCondition.notify_all();
}

void CTransferManagerBaseThread::PostTransferCompletedItem(bool completed) {
  // Counted before the item is queued, so whoever takes the item finds it already in the total.
  if (completed) finishedFilePosts.fetch_add(1, std::memory_order_release);
  completedQueue.PushBack(boost::make_shared<CTransferCompletedItem>(completed));
}

void CTransferManagerBaseThread::SetFileListCompleted(bool value) {
  // The flag is set before the two wake-ups, because both waiters test it as soon as they run
  // again. Setting it to false wakes nobody.
  fileInfoList->SetFileListCompleted(value);
  if (!value) return;
  PostTransferCompletedItem(false);
  NotifyFileInfoAdded();
}

// Finished files are counted on the waiting thread, one per true item. With 3 files listed and 2
// done, the next true item makes it 3 and the following pass returns true. An empty, completed
// list returns true at once, as 0 equals 0.
bool CTransferManagerBaseThread::WaitTransferCompleted() {
  for (;;) {
    const int total = GetTotalFileCount();
    const int done = GetCompletedFileCount();
    const bool listed = fileInfoList->IsFileListCompleted();
    WriteTransferLog(1, 1,
                     (boost::wformat(L"WaitTransferCompleted : %d - %d - %ls\r\n") % total % done %
                      (listed ? L"true" : L"false"))
                         .str());
    if (listed && done == total) {
      if (!additionQueue) return true;
      const int queued = additionQueue->GetCount();
      auto thread = GetFileInfoThread();
      // An empty addition queue is not enough: the thread may have taken the last entry and still
      // be adding files from it.
      const bool inWork = thread && thread->IsInWork();
      WriteTransferLog(
          1, 1,
          (boost::wformat(L"WaitTransferCompleted : %d - %ls\r\n") % queued % (inWork ? L"true" : L"false"))
              .str());
      if (queued < 1 && !inWork) return true;
    }
    const boost::shared_ptr<CTransferCompletedItem> item = completedQueue.WaitPop();
    // Tested before the item is counted, so a stopped or failed job returns false and leaves the
    // completed count as it was.
    if (IsCancel() || IsError()) return false;
    if (item && item->IsCompleted()) IncreaseCompletedFileCount();
  }
}

// ---- hand-off ----

boost::shared_ptr<CScheduleBaseThread> CTransferManagerBaseThread::GetScheduleThread() {
  // The caller gets its own shared pointer, which keeps the schedule alive after the lock is
  // released, even when ReleaseRun drops the member.
  Lock lock(threadListLock);
  return scheduleThread;
}

boost::shared_ptr<CCreateFileInfoBaseThread> CTransferManagerBaseThread::GetFileInfoThread() {
  Lock lock(threadListLock);
  return fileInfoThread;
}

// Without a schedule the file goes straight into the file list. The total rises only if the file
// was accepted, but waiters are woken either way. This takes fileInfoLock inside threadListLock,
// so the opposite order must not be used elsewhere.
void CTransferManagerBaseThread::AddFileToSchedule(const boost::shared_ptr<CFileInfo>& fileInfo) {
  Lock lock(threadListLock);
  const bool added = scheduleThread ? scheduleThread->AddFile(fileInfo) : fileInfoList->AddFileInfo(fileInfo);
  if (added) IncreaseTotalFileCount();
  NotifyFileInfoAdded();
}

// Takes threadListLock itself, and the mutex is not recursive, so the caller must not hold it. The
// slice enters the file list before its range is queued, so a worker that takes the range can find
// it.
void CTransferManagerBaseThread::PushScheduleFileLocked(const std::string& uniqueId, const SlicePtr& slice) {
  Lock lock(threadListLock);
  fileInfoList->AddFileSlice(uniqueId, slice);
  if (scheduleThread && slice)
    scheduleThread->PushFileItem(uniqueId, slice->GetTransferStartOffset(), slice->GetTransferEndOffset());
}

// Queues the range only and, unlike PushScheduleFileLocked, does not add the slice to the file
// list. False means there is no schedule or no slice, and nothing was queued.
bool CTransferManagerBaseThread::PushScheduleFile(const std::string& uniqueId, const SlicePtr& slice) {
  auto schedule = GetScheduleThread();
  if (!schedule || !slice) return false;
  schedule->PushFileItem(uniqueId, slice->GetTransferStartOffset(), slice->GetTransferEndOffset());
  return true;
}

bool CTransferManagerBaseThread::PushScheduleFileName(const std::string& uniqueId) {
  auto schedule = GetScheduleThread();
  if (!schedule) return false;
  schedule->PushNamedItem(uniqueId);
  return true;
}

// Queues the same kind of empty request that RunScheduleThread lays in at the start.
bool CTransferManagerBaseThread::RequestNextSchedule() {
  auto schedule = GetScheduleThread();
  if (!schedule) return false;
  schedule->PushNextRequest(std::string());
  return true;
}

int CTransferManagerBaseThread::GetPendingFileCount() {
  Lock lock(threadListLock);
  return scheduleThread ? scheduleThread->GetPendingFileCount() : 0;
}

void CTransferManagerBaseThread::WaitPendingFileCountAtMost(int count, int milliseconds,
                                                            const std::function<bool()>& stopped) {
  // The wait holds no lock of the manager: the schedule is kept alive by
  // the copied pointer.
  const boost::shared_ptr<CScheduleBaseThread> schedule = GetScheduleThread();
  if (schedule) schedule->WaitPendingFilesAtMost(count, milliseconds, stopped);
}

void CTransferManagerBaseThread::WakePendingFileWaits() {
  if (const boost::shared_ptr<CScheduleBaseThread> schedule = GetScheduleThread()) schedule->WakePendingFileWaits();
}

// Goes ahead of the items already waiting, so it is the next one a session takes.
void CTransferManagerBaseThread::PushTransferItemFront(const boost::shared_ptr<CTransferItem>& item) {
  transferItemQueue.PushFront(item);
}

void CTransferManagerBaseThread::PushFrontAdditionFileInfo(const boost::shared_ptr<CAdditionFileInfo>& item) {
  if (additionQueue && item) additionQueue->PushFront(item);
}

bool CTransferManagerBaseThread::IsFileInfoFinished() {
  if (!additionQueue) return true;
  if (additionQueue->GetCount() >= 1) return true;
  auto thread = GetFileInfoThread();
  return thread && thread->IsInWork();
}

boost::shared_ptr<CFileInfo> CTransferManagerBaseThread::FindFileInfo(const std::string& uniqueId) const {
  return fileInfoList ? fileInfoList->FindFileInfo(uniqueId) : nullptr;
}

std::wstring CTransferManagerBaseThread::GetAdapterAddress(int sessionIndex) const {
  return adapterAddresses.GetAddress(sessionIndex);
}

// ---- logging ----

void CTransferManagerBaseThread::WriteTransferLog(int level, int flags, const std::wstring& text) {
  if (transferLog) transferLog->Write(level, flags, text);
}

void CTransferManagerBaseThread::WriteTransferLogData(int level, const std::string& text, int flags) {
  if (transferLog) transferLog->WriteA(level, text, flags);
}

// The result is the log's folder, not the path of a single file.
std::wstring CTransferManagerBaseThread::GetTransferLogPath() const {
  return transferLog ? transferLog->GetFolder() : std::wstring();
}

void CTransferManagerBaseThread::WriteOptionsLog() {
  // The options text is long: built only when the job's basic log is on.
  if (!transferLog || !transferLog->IsOn(CVeloLog::kBasic)) return;
  WJsonDocument document;
  options->ToLogJson(document, true);
  rapidjson::GenericStringBuffer<WJsonEncoding> buffer;
  rapidjson::PrettyWriter<rapidjson::GenericStringBuffer<WJsonEncoding>, WJsonEncoding, WJsonEncoding> writer(
      buffer);
  writer.SetIndent(L' ', 4);
  document.Accept(writer);
  transferLog->Write(CVeloLog::kBasic, CVeloLog::kAsIs, std::wstring(buffer.GetString()) + L"\r\n");
}

std::wstring CTransferManagerBaseThread::GetMessageText(const std::wstring& id) const {
  return messageTable ? messageTable->GetText(id) : std::wstring();
}

uint64_t CTransferManagerBaseThread::GetTransferProgress(uint64_t transferredBytes, bool adjust,
                                                         uint64_t reference) {
  return progress.GetCurrentSpeed(transferredBytes, options->limitRate, adjust, reference);
}

// Feeds the present byte total to the speed calculation, where GetTransferProgress lets its caller
// supply the bytes.
void CTransferManagerBaseThread::SampleTransferSpeed() {
  progress.Calculate(progress.GetTransferredBytes(), options->limitRate, false, 0);
}
