// CWebpageUploadTransferThread: the job events a page upload answers beyond
// the start and the three ends of WebpageUploadTransferThread.cpp: the
// pause, the error reports (socket-error retries), a finished file, the
// per-file result list for the transfer server, the phase words, the MFT
// cancel of a paused upload, and the poll time-out that cancels an upload
// whose page stopped asking for its state.
#include <filesystem>
#include <system_error>

#include <boost/bind/bind.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/pointer_cast.hpp>
#include <boost/thread/locks.hpp>

#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "common/VeloLog.h"
#include "notify/MFTManager.h"
#include "page/upload/ActivateTransferManagerThread.h"
#include "page/upload/WebpageUploadTransferThread.h"
#include "store/TransferInfoDBManager.h"
#include "transfer/job/MFTReporter.h"
#include "transfer/job/TransferManagerBaseThread.h"
#include "transfer/model/TransferErrorInfo.h"
#include "transfer/model/UploadFileInfo.h"
#include "transfer/model/WebpageTransferInfo.h"

using namespace boost::placeholders;

namespace {

// The job manager's phase numbers as the page reads them; empty: the phase
// changes nothing.
const wchar_t* PhaseWord(int phase) {
  switch (phase) {
    case 0:
      return L"encrypt";
    case 1:
      return L"decrypt";
    case 2:
      return L"transferring";
    case 3:
      return L"workingServer";
    case 5:
      return L"transferCompleted";
    default:
      return nullptr;
  }
}

}  // namespace

void CWebpageUploadTransferThread::OnTransferPause(boost::shared_ptr<CFileInfoList> list) {
  // The paused transfer is offered again by the page's resume list.
  WriteResumeRow();
  const std::wstring result = MakeResultJson(list, false, true);
  {
    boost::lock_guard<boost::mutex> lock(resultLock);
    pauseResultJson = result;
  }
  SetWebpageTransferState(kPause);
}

bool CWebpageUploadTransferThread::OnSocketError(TransferErrorInfo& error) {
  const std::optional<bool> goOn = AnswerSocketError(error);
  if (goOn)
    if (const auto job = GetManager()) job->SetErrorStop(*goOn);
  // Never false: the answer is always given through SetErrorStop, so the
  // reporter does not wait for a later one.
  return true;
}

std::optional<bool> CWebpageUploadTransferThread::AnswerSocketError(TransferErrorInfo& error) {
  const bool retryable = error.flag1;
  const bool skipErrorFile = pageInfo->skipErrorFile;
  // The page reads an error that stands from the phase texts.
  const auto stand = [&] {
    SetTransferPhase(L"errorSocket", error.FormatCode(), error.title);
    return false;
  };
  if (error.retryCount < GetSocketErrorCount()) {
    stopRetrying = !retryable;
    return stand();
  }
  if (!retryable) {
    stopRetrying = true;
    if (!skipErrorFile) return stand();
  }
  // One report at a time; another one meanwhile goes by the last answer.
  if (!SetSocketErrorRetrying(true)) return std::nullopt;
  const int32_t count = CountSocketError(error.retryDelay);
  if (skipErrorFile) error.flag3 = true;
  bool goOn = true;
  if (error.retryCount < count) {
    stopRetrying = !retryable;
    goOn = stand();
  }
  SetSocketErrorRetrying(false);
  return goOn;
}

void CWebpageUploadTransferThread::SendFileTransferCompleted(boost::shared_ptr<CTransferFileInfo> file) {
  CActivateTransferThread::SendFileTransferCompleted(file);
  if (!file) return;
  // Only a file this job made (a watermarked copy, a thumbnail) goes; the
  // flag is never read from the page, so a user's own file is never
  // removed.
  const auto upload = boost::dynamic_pointer_cast<CUploadFileInfo>(file);
  if (upload && upload->IsPageFileFlag()) {
    std::error_code ignored;
    std::filesystem::remove(std::filesystem::path(WideToUtf8(file->GetFilePath())), ignored);
  }
  store->DeleteTransferFileSlices(transferId, file);
}

std::wstring CWebpageUploadTransferThread::MakeFileResult() {
  if (pageInfo->massFileTransfer) return L"[]";
  return CActivateTransferThread::MakeFileResult();
}

void CWebpageUploadTransferThread::OnTransferPhase(int phase) {
  const wchar_t* word = PhaseWord(phase);
  if (!word) return;
  // Once an error stands, another session's later progress word must not
  // hide it: the page reads the error's texts from the phase. A new run
  // sets its first phase itself.
  boost::lock_guard<boost::mutex> lock(resourceLock);
  if (resourceId == L"errorSocket") return;
  resourceId = word;
  resourceCode.clear();
  customError.clear();
}

void CWebpageUploadTransferThread::SendMFTCancelInfo() {
  const auto job = GetManager();
  if (!job || pageInfo->monitorServer.empty() || !pageInfo->useDb) return;
  const boost::shared_ptr<CPropertyDataBase> options = job->GetOptions();
  const auto mft = CMFTManager::GetInstance();
  mft->SavePropertyData(false, transferId, options);
  mft->AddMFTInfo(false, false, transferId);
  CMFTReporter reporter(options, true);
  reporter.SetSending(true);
  reporter.SetSendCallback(boost::bind(&CActivateTransferThread::SendMFTInfo, this, _1));
  reporter.SendTransferStatusInfo(3, &job->GetProgress(), options->GetServerHost(), options->GetServerId(),
                                  options->GetServerGroupId(), TransferErrorInfo());
}

// ---- the poll time-out ----

void CWebpageUploadTransferThread::SetClock(Clock value) {
  boost::lock_guard<boost::mutex> lock(pollLock);
  clock = std::move(value);
}

boost::posix_time::ptime CWebpageUploadTransferThread::Now() const {
  return clock ? clock() : boost::posix_time::microsec_clock::local_time();
}

void CWebpageUploadTransferThread::OnCheckTimeout() {
  boost::lock_guard<boost::mutex> lock(pollLock);
  const boost::posix_time::ptime now = Now();
  const int32_t limit = pageInfo->browserCheckTime;
  // Not yet polled (or an answer is being made), or no limit: nothing to
  // measure.
  if (!statePolled || limit <= 0) {
    lastTimeoutCheckTime = now;
    return;
  }
  // Whole seconds of the period: a limit of a minute or more is measured
  // as such.
  const auto reached = [&](const boost::posix_time::ptime& since) {
    return !since.is_not_a_date_time() && (now - since).total_seconds() >= limit;
  };
  // A check that comes the whole limit late says the status thread was
  // held up, not that the page went away: the page gets ten seconds.
  if (reached(lastTimeoutCheckTime)) lastStatePollTime = now - boost::posix_time::seconds(10);
  if (reached(lastStatePollTime)) {
    CVeloLog(false, propertyData)
        .Write(CVeloLog::kDebug, CVeloLog::kStamp,
               L"WebpageUpload CheckTimeout " + Utf8ToWide(boost::posix_time::to_simple_string(lastStatePollTime)) +
                   L"\t" + Utf8ToWide(boost::posix_time::to_simple_string(now)) + L"\r\n");
    // Queued only: the activation manager's thread cancels the job as if
    // the page had asked.
    if (const auto activation = CActivateTransferManagerThread::Current())
      activation->PushWebpageUploadCancel(transferInfo);
  }
  lastTimeoutCheckTime = now;
}
