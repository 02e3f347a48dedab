// The job body every derived manager runs (RunJob) and its default hooks.
#include <algorithm>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/locks.hpp>

#include "common/PropertyDataBase.h"
#include "common/SystemHelper.h"
#include "transfer/job/JobLog.h"
#include "transfer/job/ScheduleBaseThread.h"
#include "transfer/job/TransferBaseThread.h"
#include "transfer/job/TransferManagerBaseThread.h"
#include "transfer/model/FileInfo.h"
#include "transfer/model/FileInfoList.h"

namespace {

const wchar_t kBanner[] =
    L"\r\n\r\n========= Sending =======================================================\r\n\r\n";

}  // namespace

// True only while nothing is known yet: no file, no list entry and a listing still under way. Once
// the listing is complete there is nothing to wait for, even if it found no files.
bool CTransferManagerBaseThread::ShouldWaitForFirstFile() {
  return fileInfoList->GetFileInfoCount() == 0 && fileInfoList->GetListCount() == 0 &&
         !fileInfoList->IsFileListCompleted();
}

bool CTransferManagerBaseThread::EndsBeforeTransfer() {
  if (IsError() || IsCancel()) return true;
  // An empty list ends the job only when the listing is complete. With 0 files and the listing
  // still running the transfer starts, and files found later can still be sent.
  return fileInfoList->IsFileListCompleted() &&
         (fileInfoList->GetFileInfoCount() == 0 || fileInfoList->GetListCount() == 0);
}

void CTransferManagerBaseThread::RecordStepFailure(TransferErrorInfo& error, const std::wstring& line,
                                                   int32_t code, const std::wstring& message,
                                                   const std::wstring& step) {
  // A step that refused because the job is stopping, or because a worker
  // already failed it, did not fail: the first cause stands, and a stop
  // before the workers start ends the job as cancelled.
  if (IsCancel() || IsError()) return;
  // The caller's error object is filled in place and reused from step to step, so the type, code,
  // texts and step are set again here for each failure.
  jobLog.Basic([&] { return line; });
  error.SetType(L"Runtime");
  error.SetCode(code);
  error.SetMessage(message);
  error.SetDetail(message);
  error.SetStep(step);
  error.SetFlag1(false);
  RecordJobFailure(error);
}

// Splits a failure in two: SetError stops the job at once, while the owner's handler is called
// later from ReportPendingFailures. The handler may block for a decision, and this method is also
// reached with runLock held.
void CTransferManagerBaseThread::RecordJobFailure(const TransferErrorInfo& error) {
  SetError(error);
  pendingFailures.push_back(error);
}

void CTransferManagerBaseThread::ReportPendingFailures() {
  std::vector<TransferErrorInfo> failures;
  // Swapping the list out means that a failure is reported once and that one recorded during a
  // handler call does not disturb the loop.
  failures.swap(pendingFailures);
  // NotifyError's answer is dropped on purpose: SetError has already failed the job, so a decision
  // to go on cannot revive it.
  for (TransferErrorInfo& failure : failures) NotifyError(failure);
}

// A failed step does not end the sequence. The later steps are still tried, but once the first
// failure is recorded IsError is true and RecordStepFailure returns early, so the owner hears of
// one cause and not of a chain.
void CTransferManagerBaseThread::StartJobWorkers(TransferErrorInfo& error) {
  if (!CreateTransferThread(plannedSessionCount))
    RecordStepFailure(error, runTexts.createTransferThreadFailed, 10001,
                      L"Failed to create file transfer thread.", L"CreateTransferThread");
  StartStatusAndScheduleWorkers(error);
}

void CTransferManagerBaseThread::StartStatusAndScheduleWorkers(TransferErrorInfo& error) {
  CreateTransferStatusThread();
  if (!RunTransferStatusThread())
    RecordStepFailure(error, L"RunTransferStatusThread Failed\r\n", 10002,
                      L"Failed to create status check thread.", L"RunTransferStatusThread");
  CreateScheduleThread();
  if (!RunScheduleThread())
    RecordStepFailure(error, L"RunScheduleThread Failed\r\n", 10003, L"Failed to create schedule thread.",
                      L"RunScheduleThread");
  if (!RunSessionManagerThread())
    RecordStepFailure(error, L"RunSessionManagerThread Failed\r\n", 100015,
                      L"Failed to create session manager thread.", L"RunSessionManagerThread");
}

// The ending for runs that stop before any worker exists: only the file info thread may need
// stopping. Callers that held runLock release it first.
void CTransferManagerBaseThread::EndEarly(const JobRunTexts& texts) {
  StopFileInfoThread();
  jobLog.Basic([&] { return texts.kind + L" End\r\n"; });
}

// Opens and prepares the run, transfers, then reports the result and clears up. The helpers get
// the runLock guard by reference and may release it, so each one's return value also says who owns
// the ending: false from OpenRun, PrepareRun or TransferRun means the job has already been ended.
void CTransferManagerBaseThread::RunJob(bool continued, bool notifyEnd, const JobRunTexts& texts) {
  runTexts = texts;
  TransferErrorInfo error(options->retryTransferCount, options->retryTransferDelay);
  if (!OpenRun(texts)) return;

  boost::unique_lock<boost::mutex> run(runLock);
  if (!PrepareRun(run, texts, error)) return;
  if (ShouldWaitForFirstFile()) WaitFileInfoAdded();

  // Decides the order at the end. If the transfer completed, the result is reported first and the
  // threads are joined afterwards; otherwise the workers are stopped and joined first, so
  // ReportRunEnd judges a job that no longer changes.
  bool waitCompleted = false;
  if (EndsBeforeTransfer()) {
    // No worker was started, but the run still goes through the common ending, so a complete
    // listing without files also gets its status and its callbacks.
    run.unlock();
    ReportPendingFailures();
  } else if (!TransferRun(run, continued, notifyEnd, texts, error, waitCompleted)) {
    return;
  }
  if (!waitCompleted) {
    StopTransferThreads();
    JoinJobThreads();
  }

  const std::wstring status = ReportRunEnd(notifyEnd, texts);
  SendTransferCompleted(status, error);
  if (waitCompleted) {
    StopTransferThreads();
    JoinJobThreads();
  }
  {
    boost::lock_guard<boost::mutex> sessions(sessionLock);
    // Reset after the join: SessionsAllowed subtracts this count from the limit, so a stale value
    // would leave a next run fewer sessions.
    sessionCount = 0;
  }
  jobLog.Basic([&] { return texts.kind + L" End\r\n"; });
}

bool CTransferManagerBaseThread::OpenRun(const JobRunTexts& texts) {
  jobLog.Write(CJobLog::Level::kBasic, CJobLog::Form::kAsIs, [] { return std::wstring(kBanner); });
  jobLog.Basic([&] { return texts.kind + L" Start\r\n"; });
  WriteOptionsLog();

  // The start callback runs before runLock is taken: no callback runs under
  // a manager lock, and a handler may stop the job.
  if (CanStartRun() && (!transferStartCallback || transferStartCallback())) return true;
  jobLog.Basic([&] { return texts.kind + L" Error\r\n"; });
  NotifyTransferError();
  EndEarly(texts);
  return false;
}

// On true the caller still holds runLock; on false it has been released and the job ended, so the
// caller just returns.
bool CTransferManagerBaseThread::PrepareRun(boost::unique_lock<boost::mutex>& run, const JobRunTexts& texts,
                                            TransferErrorInfo& error) {
  if (IsCancel()) {
    run.unlock();
    jobLog.Basic([&] { return texts.kind + L" Cancel\r\n"; });
    if (transferCancelCallback) transferCancelCallback();
    EndEarly(texts);
    return false;
  }

  // The totals are taken from the list as it stands before the file info thread is created, and
  // runCountedFileCount keeps that number for later comparison.
  SetTotalFileCount(static_cast<int>(fileInfoList->GetFileInfoCount()));
  runCountedFileCount = GetTotalFileCount();
  AddTotalBytes(fileInfoList->totalFileSize);

  if (!BeforeFileInfoThread(error)) {
    run.unlock();
    // Only queued failures reach the owner's error handler here. A hook that returns false has to
    // record its failure with RecordStepFailure or RecordJobFailure; filling error alone is not
    // enough.
    ReportPendingFailures();
    NotifyTransferError();
    EndEarly(texts);
    return false;
  }
  if (CreateFileInfoThread()) return true;
  RecordStepFailure(error, texts.kind + L" Error - CreateFileInfoThread Failed\r\n", 10009,
                    L"Failed to create fileinfo thread.", L"CreateFileInfoThread");
  run.unlock();
  ReportPendingFailures();
  NotifyTransferError();
  EndEarly(texts);
  return false;
}

// Entered with runLock held and left with it released on each path. False means the failure has
// been reported and the run is over; true leaves the ending to RunJob, with waitCompleted saying
// in which order.
bool CTransferManagerBaseThread::TransferRun(boost::unique_lock<boost::mutex>& run, bool continued, bool notifyEnd,
                                             const JobRunTexts& texts, TransferErrorInfo& error, bool& waitCompleted) {
  const std::wstring& kind = texts.kind;
  DecideJobSettings();
  // The handshake asks the owner's proxy look-up and the start report
  // calls its MFT handler: both run without runLock, so a handler may stop
  // the job. No worker exists yet, so a stop meanwhile has nothing to stop;
  // the run sees it when it takes the lock again.
  run.unlock();
  // No start report has gone out yet, so a failure here sends no status report. A failure in
  // AfterTransferStart, which comes after that report, does send status 5.
  if (!GetServerInfo(error)) {
    jobLog.Basic([&] { return kind + L" Error - GetServerInfo Failed\r\n"; });
    error.SetFlag1(false);
    NotifyError(error);
    NotifyTransferError();
    EndEarly(texts);
    return false;
  }
  ReportTransferStart(texts.jobKind, continued);
  if (!AfterTransferStart(error)) {
    error.SetFlag1(false);
    NotifyError(error);
    NotifyTransferError();
    ReportTransferStatus(5);
    if (notifyEnd) NotifyTransferEnd();
    StopFileInfoThread();
    jobLog.Basic([&] { return kind + L" Error\r\n"; });
    return false;
  }
  run.lock();
  // waitCompleted is still false, so RunJob takes the stop-and-join path and ReportRunEnd reports
  // the pause or the cancel.
  if (IsCancel()) {
    // Stopped during the handshake: no worker is started.
    run.unlock();
    return true;
  }
  StartJobWorkers(error);
  SetStartTime();
  run.unlock();
  // Start failures were recorded under runLock; the owner's handler can be called now that the
  // lock is free.
  ReportPendingFailures();
  OnWorkersRunning();

  waitCompleted = WaitTransferCompleted();
  if (waitCompleted) jobLog.Basic([&] { return kind + L" Transfer Completed\r\n"; });
  return true;
}

std::wstring CTransferManagerBaseThread::ReportRunEnd(bool notifyEnd, const JobRunTexts& texts) {
  const std::wstring& kind = texts.kind;
  // The order of the tests is the rule for mixed states: a job both paused and stopped ends as
  // paused, and one both stopped and failed ends as cancelled.
  if (IsPause()) {
    ReportTransferStatus(4);
    if (notifyEnd) NotifyTransferEnd();
    jobLog.Basic([&] { return kind + L" Pause\r\n"; });
    if (transferPauseCallback) transferPauseCallback();
    return L"pause";
  }
  if (IsCancel()) {
    ReportTransferStatus(3);
    if (notifyEnd) NotifyTransferEnd();
    jobLog.Basic([&] { return kind + L" Cancel\r\n"; });
    if (transferCancelCallback) transferCancelCallback();
    return L"cancel";
  }
  // The tests run left to right and stop at the first true. CheckListingFailure overwrites the
  // error record, so it must come after IsError and IsTransferFail, and before
  // ReportTransferStatus, which sends that record.
  if (IsError() || IsTransferFail() || CheckListingFailure() || CheckFileListEndState()) {
    ReportTransferStatus(5);
    if (notifyEnd) NotifyTransferEnd();
    jobLog.Basic([&] { return kind + L" Error\r\n"; });
    NotifyTransferError();
    return L"error";
  }
  jobLog.Basic([&] { return kind + L" Completed\r\n"; });
  ReportTransferStatus(2);
  NotifyTransferComplete();
  if (notifyEnd) NotifyTransferEnd();
  return L"complete";
}

bool CTransferManagerBaseThread::CheckListingFailure() {
  if (!fileInfoList->isListingFailed) return false;
  // Files the service could not look at were not listed: the job did not
  // send what it was asked to. No other error came first.
  boost::unique_lock<boost::shared_mutex> lock(errorLock);
  errorRecord = TransferErrorInfo::OpenFilesFailure(options->retryTransferCount, options->retryTransferDelay);
  return true;
}

// A limit of 0 or less means no limit. With a limit of 8 and 6 sessions running, a request for 5
// gives 2; the result can be 0 or negative, which the caller has to treat as none.
int CTransferManagerBaseThread::SessionsAllowed(int count) const {
  const int32_t most = options->maxSessionCount;
  if (most <= 0) return count;
  return std::min(count, most - sessionCount.load());
}

// The rate per session depends on the number of sessions, so this has to be called again whenever
// that number changes.
void CTransferManagerBaseThread::UpdateSessionLimitRate(int32_t sessions) {
  options->SetSessionLimitRate(JobSettings::SessionLimitRate(options->limitRate, sessions));
}

void CTransferManagerBaseThread::ApplyJobSettings(const JobSettings& settings) {
  jobSettings = settings;
  // A size below 1 reaches the schedule as 0, which it reads as the default.
  maxSliceSize = static_cast<uint64_t>(std::max<int64_t>(settings.sliceSize, 0));
  plannedSessionCount = settings.sessions;

  // The first file's first URL serves as the target for testing the adapters; with an empty list
  // no adapter is dropped.
  if (options->multiAdapter)
    if (const auto first = fileInfoList->GetFileInfoAt(0)) DropUnreachableAdapters(first->GetUrl(0));
  UpdateSessionLimitRate(settings.sessions);

  if (!options->IsDetailLog()) return;
  jobLog.Basic([&] { return L"Session Count : " + std::to_wstring(settings.sessions) + L"\r\n"; });
  jobLog.Basic([&] { return L"Maximum Slice Size : " + std::to_wstring(settings.sliceSize) + L"\r\n"; });
  jobLog.Basic(
      [] { return L"Cpu Thread Count : " + std::to_wstring(boost::thread::hardware_concurrency()) + L"\r\n"; });
  jobLog.Basic([] { return L"Free Memory : " + std::to_wstring(GetFreePhysicalMemory()) + L"\r\n"; });
}

bool CTransferManagerBaseThread::CreateSessionThreads(int count, const SessionFactory& make) {
  boost::shared_lock<boost::shared_mutex> stop(stopLock);
  boost::lock_guard<boost::mutex> lock(sessionLock);
  // stopFlag is read under stopLock, and that lock is kept until the new threads are in the list,
  // so a stop that takes it exclusively comes either before the first thread or after the last.
  if (stopFlag) return false;
  for (int index = 0; index < count; ++index) {
    try {
      transferThreads.push_back(make(index));
    } catch (const boost::thread_resource_error&) {
      // That session is left out; the others go on.
    }
  }
  // Counts the threads that were really made: if 4 were asked for and 1 could not be created, the
  // job runs with 3. Only a count of 0 is a failure.
  sessionCount = static_cast<int32_t>(transferThreads.size());
  return sessionCount >= 1;
}

// Adds sessions to a running job. The locks are taken in the order stopLock, threadListLock,
// sessionLock; other code that needs several of them has to keep it.
bool CTransferManagerBaseThread::AddSessionThreads(int count, const SessionFactory& make) {
  boost::shared_lock<boost::shared_mutex> stop(stopLock);
  boost::lock_guard<boost::mutex> threads(threadListLock);
  boost::lock_guard<boost::mutex> sessions(sessionLock);
  if (stopFlag) return false;
  // Limited while sessionLock is held, so two callers cannot both use up the same free places.
  count = SessionsAllowed(count);
  if (count <= 0) return false;
  for (int i = 0; i < count; ++i) {
    try {
      // The current count serves as the index, so numbering goes on where it stopped: with 3
      // sessions running the next ones get 3 and 4.
      transferThreads.push_back(make(sessionCount.load()));
    } catch (const boost::thread_resource_error&) {
      // Unlike CreateSessionThreads, the first refusal ends the loop. Sessions already added stay,
      // so the rate is set for the count reached although the answer is false.
      UpdateSessionLimitRate(sessionCount);
      return false;
    }
    sessionCount = static_cast<int32_t>(transferThreads.size());
    // Each added session is matched by one more worker in the schedule, if there is a schedule
    // thread.
    if (scheduleThread) scheduleThread->AddWorkerThread();
  }
  UpdateSessionLimitRate(sessionCount);
  return true;
}
