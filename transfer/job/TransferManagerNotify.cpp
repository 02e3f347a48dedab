// Callbacks and notifiers, the first-error rule, the owner's error decision
// and the MFT reports of a job manager.
#include <boost/thread/locks.hpp>

#include "common/PropertyDataBase.h"
#include "transfer/job/ScheduleBaseThread.h"
#include "transfer/job/TransferManagerBaseThread.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/TransferFileInfo.h"

namespace {
using Lock = boost::lock_guard<boost::mutex>;
using ReadLock = boost::shared_lock<boost::shared_mutex>;
using WriteLock = boost::unique_lock<boost::shared_mutex>;
}  // namespace

// ---- callbacks ----

void CTransferManagerBaseThread::SetMFTReportCallback(MFTReportCallback callback) {
  // The callback goes to two holders, so it is copied into the manager first and only then moved
  // into the reporter. The other order would store a moved-from function here.
  mftReportCallback = callback;
  mftReporter.SetSendCallback(std::move(callback));
}

// An unset callback is skipped without a trace. The notifiers with a result instead return a fixed
// answer that their caller acts on, so a change of that answer changes the behaviour of an owner
// that sets no callback.
void CTransferManagerBaseThread::NotifyTransferComplete() {
  if (transferCompleteCallback) transferCompleteCallback();
}

void CTransferManagerBaseThread::NotifyTransferError() {
  if (transferErrorCallback) transferErrorCallback();
}

void CTransferManagerBaseThread::NotifyTransferEnd() {
  if (transferEndCallback) transferEndCallback();
}

void CTransferManagerBaseThread::NotifyFileComplete(const FileInfoPtr& fileInfo) {
  if (fileCompleteCallback) fileCompleteCallback(fileInfo);
}

void CTransferManagerBaseThread::NotifySliceCompleted(const FileInfoPtr& fileInfo, const SlicePtr& slice) {
  if (sliceCompletedCallback) sliceCompletedCallback(fileInfo, slice);
}

// Not tied to disableDB, unlike the page events below; without a callback the answer is false.
bool CTransferManagerBaseThread::NotifyUploadFileInfo(const FileInfoPtr& fileInfo) {
  return uploadFileInfoCallback ? uploadFileInfoCallback(fileInfo) : false;
}

// The per-file and per-slice page events are switched off by "disableDB";
// the option is read at every call.
bool CTransferManagerBaseThread::NotifyFileStatus(const FileInfoPtr& fileInfo) {
  if (!fileStatusCallback || options->disableDB) return false;
  return fileStatusCallback(fileInfo);
}

bool CTransferManagerBaseThread::NotifyFileProgress(const FileInfoPtr& fileInfo) {
  if (!fileProgressCallback || options->disableDB) return false;
  // The callback runs before the merge, so it still sees the slices as the workers left them. Its
  // answer is kept in a local because the merge has to follow it.
  const bool answer = fileProgressCallback(fileInfo);
  // The owner's next read of the resume state sees the sent slices joined.
  if (fileInfo) fileInfo->MergeCompletedFileSlices();
  return answer;
}

// An empty pointer means that no slice was given, either because nobody answers or because
// disableDB is set. Callers have to test the result before using it.
CTransferManagerBaseThread::SlicePtr CTransferManagerBaseThread::AskSaveFile(const FileInfoPtr& fileInfo,
                                                                             uint64_t startOffset) {
  if (!saveFileCallback || options->disableDB) return {};
  return saveFileCallback(fileInfo, startOffset);
}

bool CTransferManagerBaseThread::NotifySliceTransferred(const FileInfoPtr& fileInfo, const SlicePtr& slice) {
  if (!sliceTransferredCallback || options->disableDB) return false;
  const bool answer = sliceTransferredCallback(fileInfo, slice);
  if (fileInfo) fileInfo->MergeCompletedFileSlices();
  return answer;
}

bool CTransferManagerBaseThread::NotifyUploadSliceCompleted(const FileInfoPtr& fileInfo,
                                                            const SlicePtr& slice) {
  if (!uploadSliceCompletedCallback || options->disableDB) return false;
  return uploadSliceCompletedCallback(fileInfo, slice);
}

void CTransferManagerBaseThread::NotifySliceRecreated(const std::string& key) {
  if (!sliceRecreatedCallback || options->disableDB) return;
  sliceRecreatedCallback(key);
}

int CTransferManagerBaseThread::NotifyTransferPhase(int phase) {
  return transferPhaseCallback ? transferPhaseCallback(phase) : 0;
}

// Without a callback the answer is true, and first and second keep the values the caller passed
// in, so the caller has to initialise both.
bool CTransferManagerBaseThread::AskDuplicateFile(const FileInfoPtr& fileInfo, int& first, int& second) {
  if (!duplicateFileCallback) return true;
  return duplicateFileCallback(fileInfoList, fileInfo, first, second);
}

// The fallback is the text of an empty JSON array, so a reader that parses the result still gets
// valid input when no callback is set.
std::wstring CTransferManagerBaseThread::GetTransferResult() {
  return transferResultCallback ? transferResultCallback() : std::wstring(L"[]");
}

void CTransferManagerBaseThread::PostFileNotice(const FileInfoPtr& fileInfo, const std::wstring& serverHost,
                                                const std::wstring& serverId,
                                                const std::wstring& serverGroupId,
                                                const std::wstring& serverLatitude,
                                                const std::wstring& serverLongitude, bool flag) {
  mftReporter.SendServerInfo(fileInfo, serverHost, serverId, serverGroupId, serverLatitude, serverLongitude,
                             flag, proxyLookupCallback);
}

void CTransferManagerBaseThread::FireCheckTimeout() {
  if (checkTimeoutCallback) checkTimeoutCallback(progress);
}

// ---- errors and flags ----

void CTransferManagerBaseThread::SetError(TransferErrorInfo error) {
  {
    // The lock is held exclusively for the whole shutdown below. The mutex is not recursive, so
    // nothing called in this block may come back to SetError or GetErrorInfo on the same thread.
    WriteLock lock(errorLock);
    // The first error wins: a later one returns here and changes neither the record nor the
    // queues.
    if (errorFlag) return;
    errorFlag = true;
    // Set early, so that from here on IsError stops answering false from the atomics and waits for
    // errorLock instead. A caller that gets true through that lock therefore finds the queues
    // already closed and emptied.
    errorBegun = true;

    std::wstring text;
    // Joins the non-empty parts with tabs and puts the step last. With url "u", no file path,
    // message "m" and step "s" the line reads u, tab, m, tab, "s Failed".
    for (const std::wstring* part : {&error.url, &error.filePath, &error.message})
      if (!part->empty()) text += *part + L"\t";
    text += error.step;
    if (!text.empty()) WriteTransferLog(32, 1, text + L" Failed\r\n");

    errorRecord = error;
    // The schedule's queue is cleared before the workers' own queue is closed and emptied, so the
    // work waiting in both is dropped.
    if (auto schedule = GetScheduleThread()) schedule->ClearQueue();
    transferItemQueue.Close();
    transferItemQueue.Clear();
    // Emptying the queues also dropped any end items already queued for
    // the workers; without them they would never end.
    if (workersStopping) StopTransferThreads();
    PostTransferCompletedItem(false);
    // Set last: once it is true, IsError answers without the lock, which is only right when the
    // shutdown above is done.
    errorSeen = true;
  }
  // A failed job ends its workers' waits as a stop does.
  stopEvent.Set();
  // Outside errorLock (the first-file wait is a leaf lock).
  Lock lock(fileInfoLock);
  // Set under fileInfoLock together with the notify, so a thread about to wait for the first file
  // cannot miss it between its test and its sleep.
  fileInfoWaitEnded = true;
  fileInfoCondition.notify_all();
}

TransferErrorInfo CTransferManagerBaseThread::GetErrorInfo() const {
  ReadLock lock(errorLock);
  return errorRecord;
}

// Three stages: errorSeen gives a lock-free true, an unset errorBegun a lock-free false, and only
// the short time in which SetError is at work costs a wait for the lock.
bool CTransferManagerBaseThread::IsError() const {
  if (errorSeen.load()) return true;
  if (!errorBegun.load()) return false;
  ReadLock lock(errorLock);
  return errorFlag;
}

bool CTransferManagerBaseThread::IsCancel() const { return stopSeen.load(); }

bool CTransferManagerBaseThread::IsPause() const {
  Lock lock(pauseLock);
  return pauseFlag;
}

// Marks the job as failed without stopping anything: queues and workers go on, and ReportRunEnd
// turns the mark into an error end.
void CTransferManagerBaseThread::SetTransferFail() {
  Lock lock(transferFailLock);
  transferFail = true;
}

bool CTransferManagerBaseThread::IsTransferFail() const {
  Lock lock(transferFailLock);
  return transferFail;
}

// The count of owner decisions so far. A caller takes it before asking the owner and hands it to
// WaitForDecision, which returns once the count differs.
uint64_t CTransferManagerBaseThread::CurrentDecision() {
  Lock lock(decisionLock);
  return decisions;
}

void CTransferManagerBaseThread::WaitForDecision(uint64_t decisionSeen) {
  boost::unique_lock<boost::mutex> lock(decisionLock);
  // The counter keeps a decision from being lost. If the caller saw 4 and SetErrorStop has already
  // made it 5, the wait returns at once instead of sleeping for a sixth.
  decisionCondition.wait(lock, [&] { return decisions != decisionSeen || decisionWaitsEnded; });
}

// Lasting: waits that start later return at once too. Their callers then act on goOnAfterError as
// it stands, without a new decision.
void CTransferManagerBaseThread::EndDecisionWaits() {
  Lock lock(decisionLock);
  decisionWaitsEnded = true;
  decisionCondition.notify_all();
}

// Returns true when the job is to go on. A handler that returns true has answered already; after
// false this thread blocks until SetErrorStop or EndDecisionWaits, so it must not be called with a
// lock that the deciding thread needs.
bool CTransferManagerBaseThread::NotifyError(TransferErrorInfo& error) {
  if (!errorReportCallback) return false;
  // Taken before the handler runs, so a decision the owner gives while the
  // handler is still returning counts.
  const uint64_t seen = CurrentDecision();
  if (!errorReportCallback(error)) WaitForDecision(seen);
  return IsErrorStop();
}

bool CTransferManagerBaseThread::NotifyFileError(const FileInfoPtr& fileInfo, const SlicePtr& /*slice*/,
                                                 TransferErrorInfo& error) {
  if (fileInfo) {
    fileInfo->SetTransferError(true);
    fileInfo->SetErrorTexts(error.FormatCode(), error.message, error.title);
  }
  if (errorReportCallback && fileInfo) {
    const uint64_t seen = CurrentDecision();
    // SetErrorReporting returns the earlier state, so when several workers fail on the same file,
    // one calls the handler and the others only wait for the same decision.
    const bool wasReporting = fileInfo->SetErrorReporting(true);
    const bool answered = !wasReporting && errorReportCallback(error);
    if (!answered) WaitForDecision(seen);
    fileInfo->SetErrorReporting(false);
    // Going on: the file is retried, so it is no longer in error unless the
    // handler passed it over.
    if (IsErrorStop()) {
      if (!error.GetFlag3()) fileInfo->SetTransferError(false);
      return true;
    }
  }
  // Reached when the job does not go on, or when there is no handler or no file to ask about. The
  // file keeps its error mark and its status is passed on.
  NotifyFileStatus(fileInfo);
  return false;
}

void CTransferManagerBaseThread::SetErrorStop(bool goOn) {
  Lock errorStopGuard(errorStopLock);
  // The value is stored before the counter moves, so a waiter woken by the new count reads the new
  // choice. The lock order is errorStopLock, then decisionLock.
  goOnAfterError = goOn;
  Lock lock(decisionLock);
  ++decisions;
  decisionCondition.notify_all();
}

// Despite the name, true means go on after the error and false means stop.
bool CTransferManagerBaseThread::IsErrorStop() const {
  Lock lock(errorStopLock);
  return goOnAfterError;
}

// ---- MFT reports ----

void CTransferManagerBaseThread::ReportTransferStart(int jobKind, bool continued) {
  // A continued job sends no second start report; only the progress timer starts again.
  if (continued) {
    mftReporter.RestartProgressTimer();
    return;
  }
  mftReporter.SendStartTransferInfo(jobKind == 1, options->securityMode, options->GetServerHost(),
                                    options->GetServerId(), options->GetServerGroupId());
}

// ReportRunEnd passes 2 for completed, 3 for cancelled, 4 for paused and 5 for failed.
// GetErrorInfo takes errorLock, so the caller must not hold it.
void CTransferManagerBaseThread::ReportTransferStatus(int state) {
  mftReporter.SendTransferStatusInfo(state, &progress, options->GetServerHost(), options->GetServerId(),
                                     options->GetServerGroupId(), GetErrorInfo());
}
