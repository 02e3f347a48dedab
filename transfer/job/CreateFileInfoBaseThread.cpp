#include "transfer/job/CreateFileInfoBaseThread.h"

#include <boost/thread/locks.hpp>
#include <boost/thread/thread.hpp>
#include <chrono>

#include "common/ErrorTexts.h"
#include "transfer/job/JobContext.h"
#include "transfer/job/JobLog.h"
#include "transfer/job/JobThread.h"
#include "transfer/model/AdditionFileInfoQueue.h"
#include "transfer/model/TransferErrorInfo.h"

namespace {
using ReadLock = boost::shared_lock<boost::shared_mutex>;
using WriteLock = boost::unique_lock<boost::shared_mutex>;
}  // namespace

CCreateFileInfoBaseThread::CCreateFileInfoBaseThread(CJobContext* job, boost::shared_ptr<CPropertyDataBase> options)
    : job(job), options(std::move(options)) {}

CCreateFileInfoBaseThread::~CCreateFileInfoBaseThread() {
  // A derived body must not run into a half-destroyed object: derived
  // classes whose Entry uses their own members join in their destructors.
  boost::lock_guard<boost::mutex> lock(threadLock);
  JoinJobThread(thread);
}

void CCreateFileInfoBaseThread::AddFileId(const std::string&) {}

bool CCreateFileInfoBaseThread::Run() {
  boost::lock_guard<boost::mutex> lock(threadLock);
  // Run follows an ended body; joining it first keeps one body at a time.
  JoinJobThread(thread);
  {
    WriteLock stopGuard(stopLock);
    if (closed) return false;
    stop = false;
  }
  stopEvent.Reset();
  SetInWork(false);
  recordTaken = false;
  boost::shared_ptr<boost::thread> started = StartJobThread([this] { Entry(); });
  if (!started) return false;
  thread = started;
  return true;
}

void CCreateFileInfoBaseThread::SetStop(bool value) {
  {
    WriteLock lock(stopLock);
    stop = value;
  }
  if (value) WakeWaits();
}

void CCreateFileInfoBaseThread::WakeWaits() {
  stopEvent.Set();
  // The pending-file wait reads the stop flag under the schedule's lock:
  // woken after the flag is set, it sees it.
  if (job) job->WakePendingFileWaits();
  // So does the wait for the page's next record.
  if (job)
    if (const auto queue = job->GetAdditionQueue()) queue->WakeConsumers();
}

bool CCreateFileInfoBaseThread::IsStop() const {
  ReadLock lock(stopLock);
  return stop;
}

void CCreateFileInfoBaseThread::SetInWork(bool value) {
  WriteLock lock(inWorkLock);
  inWork = value;
}

bool CCreateFileInfoBaseThread::IsInWork() const {
  ReadLock lock(inWorkLock);
  return inWork;
}

void CCreateFileInfoBaseThread::StopAndJoin() {
  bool wasClosed = false;
  {
    WriteLock lock(stopLock);
    stop = true;
    wasClosed = closed;
    closed = true;
  }
  // A second StopAndJoin (the destructor's) wakes nothing: no body runs.
  if (!wasClosed) WakeWaits();
  boost::lock_guard<boost::mutex> lock(threadLock);
  JoinJobThread(thread);
}

bool CCreateFileInfoBaseThread::PauseUnlessStopped(int ms) {
  if (ms > 0) stopEvent.WaitFor(std::chrono::milliseconds(ms));
  return !IsStop();
}

bool CCreateFileInfoBaseThread::WaitForScheduleRoom() {
  for (;;) {
    if (!job || job->GetPendingFileCount() <= kMaxPendingFiles) return true;
    if (IsStop()) return false;
    job->WaitPendingFileCountAtMost(kMaxPendingFiles, kPollMilliseconds, [this] { return IsStop(); });
  }
}

bool CCreateFileInfoBaseThread::TakeListedEntry(const std::wstring& url) {
  if (++listedEntries <= kMaxListedEntries) return true;
  if (!job) return false;
  job->GetJobLog().Basic(
      [&] { return L"listing\t" + url + L"\tmore than " + std::to_wstring(kMaxListedEntries) + L" entries\r\n"; });
  TransferErrorInfo error;
  error.SetType(ERROR_TITLE_LICENSE);
  error.SetCode(ERROR_CODE_MAX_FILE_COUNT);
  error.SetMessage(ERROR_MSG_MAX_FILE_COUNT);
  error.SetDetail(ERROR_MSG_MAX_FILE_COUNT);
  error.SetUrl(url);
  error.SetStep(L"listing");
  job->SetErrorInfo(error);
  return false;
}
