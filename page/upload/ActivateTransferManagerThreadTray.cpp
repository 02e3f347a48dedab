// The activation manager's side of the transfers the users' tray programs
// run (see ActivateTransferManagerThread.h): the results a tray reports
// through "/trayTransferResult", and the state answer of a page upload the
// tray carries.
#include <functional>

#include <boost/thread/locks.hpp>

#include "common/StringConvert.h"
#include "notify/SendLogTransferManager.h"
#include "page/download/ActivateDownloadTransferThread.h"
#include "page/download/WebpageDownloadTransferThread.h"
#include "page/upload/ActivateTransferManagerThread.h"
#include "page/upload/ActivateTransferThread.h"
#include "page/upload/PageJobOwner.h"
#include "page/upload/WebpageUploadTransferThread.h"
#include "transfer/model/TransferBaseInfo.h"
#include "transfer/model/TransferInfo.h"
#include "tray/TrayIdentity.h"
#include "tray/VelotrayManager.h"

struct CActivateTransferManagerThread::TrayResultSteps {
  std::function<void(CActivateTransferThread&)> upload;
  std::function<void(CActivateDownloadTransferThread&)> download;
  std::function<void(CWebpageUploadTransferThread&)> pageUpload;
  std::function<void(CWebpageDownloadTransferThread&)> pageDownload;
};

namespace {

// The state a tray answer leaves when it names none.
constexpr int kNoTrayState = 6;

// The account whose tray runs the thread's job.
template <class Thread>
std::wstring TrayAccountOf(const Thread& thread) {
  const auto info = thread.GetTransferInfo();
  return velo::tray::TrayAccountFor(info ? info->GetUserName() : std::wstring());
}

template <class Map, class Step>
bool ApplyStep(const Map& map, const std::string& transferId, const std::wstring& trayAccount, const Step& step) {
  const auto found = map.find(transferId);
  if (found == map.end() || !found->second) return false;
  if (trayAccount.empty() || TrayAccountOf(*found->second) != trayAccount) return false;
  if (step) step(*found->second);
  return true;
}

template <class Map>
std::optional<std::wstring> JobTrayAccount(const Map& map, const std::string& transferId) {
  const auto found = map.find(transferId);
  if (found == map.end() || !found->second) return std::nullopt;
  return TrayAccountOf(*found->second);
}

void WakeLogUploader() { CSendLogTransferManager::GetInstance()->Notify(); }

}  // namespace

bool CActivateTransferManagerThread::ApplyTrayResult(int kind, const std::string& transferId,
                                                     const std::wstring& trayAccount, const TrayResultSteps& steps) {
  boost::shared_lock<boost::shared_mutex> lock(registryLock);
  switch (kind) {
    case TRANSFER_INFO_UPLOAD:
      return ApplyStep(uploadThreads, transferId, trayAccount, steps.upload);
    case TRANSFER_INFO_DOWNLOAD:
      return ApplyStep(downloadThreads, transferId, trayAccount, steps.download);
    case TRANSFER_INFO_WEBPAGE_UPLOAD: {
      boost::lock_guard<boost::mutex> page(pageThreadLock);
      return ApplyStep(webpageUploadThreads, transferId, trayAccount, steps.pageUpload);
    }
    case TRANSFER_INFO_WEBPAGE_DOWNLOAD: {
      boost::lock_guard<boost::mutex> page(pageThreadLock);
      return ApplyStep(webpageDownloadThreads, transferId, trayAccount, steps.pageDownload);
    }
    default:
      return false;
  }
}

std::optional<std::wstring> CActivateTransferManagerThread::TrayAccountOfJob(int kind, const std::string& transferId) {
  boost::shared_lock<boost::shared_mutex> lock(registryLock);
  switch (kind) {
    case TRANSFER_INFO_UPLOAD:
      return JobTrayAccount(uploadThreads, transferId);
    case TRANSFER_INFO_DOWNLOAD:
      return JobTrayAccount(downloadThreads, transferId);
    case TRANSFER_INFO_WEBPAGE_UPLOAD: {
      boost::lock_guard<boost::mutex> page(pageThreadLock);
      return JobTrayAccount(webpageUploadThreads, transferId);
    }
    case TRANSFER_INFO_WEBPAGE_DOWNLOAD: {
      boost::lock_guard<boost::mutex> page(pageThreadLock);
      return JobTrayAccount(webpageDownloadThreads, transferId);
    }
    default:
      return std::nullopt;
  }
}

bool CActivateTransferManagerThread::OnTrayResultCompleted(int kind, const std::string& transferId,
                                                      const std::wstring&, const std::wstring& trayAccount) {
  TrayResultSteps steps;
  steps.upload = [](CActivateTransferThread& thread) { thread.FinishRelayFileSlice(); };
  steps.pageUpload = [](CWebpageUploadTransferThread& thread) { thread.SetStateComplete(); };
  steps.pageDownload = [](CWebpageDownloadTransferThread& thread) { thread.SetStateComplete(); };
  return ApplyTrayResult(kind, transferId, trayAccount, steps);
}

bool CActivateTransferManagerThread::OnTrayResultCancel(int kind, const std::string& transferId,
                                                      const std::wstring&, const std::wstring& trayAccount) {
  TrayResultSteps steps;
  steps.pageUpload = [](CWebpageUploadTransferThread& thread) { thread.SetStateCancel(); };
  steps.pageDownload = [](CWebpageDownloadTransferThread& thread) { thread.SetStateCancel(); };
  return ApplyTrayResult(kind, transferId, trayAccount, steps);
}

bool CActivateTransferManagerThread::OnTrayResultError(int kind, const std::string& transferId,
                                                      const std::wstring&, const std::wstring& trayAccount) {
  TrayResultSteps steps;
  // A terminated command job goes to the retry scheduler at its erase.
  steps.upload = [](CActivateTransferThread& thread) {
    thread.terminated = true;
    WakeLogUploader();
  };
  steps.download = [](CActivateDownloadTransferThread& thread) {
    thread.SetTerminated(true);
    WakeLogUploader();
  };
  steps.pageUpload = [](CWebpageUploadTransferThread& thread) {
    thread.SetStateError();
    WakeLogUploader();
  };
  steps.pageDownload = [](CWebpageDownloadTransferThread& thread) {
    thread.SetStateError();
    WakeLogUploader();
  };
  return ApplyTrayResult(kind, transferId, trayAccount, steps);
}

bool CActivateTransferManagerThread::OnTrayResultPause(int kind, const std::string& transferId,
                                                       const std::wstring& trayAccount) {
  // Held shared while the flag changes, so no request of the loop (a
  // resume that reads the flag) runs in between.
  TrayResultSteps steps;
  steps.upload = [](CActivateTransferThread& thread) { thread.SetRunning(false); };
  steps.download = [](CActivateDownloadTransferThread& thread) { thread.SetRunning(false); };
  // A page transfer's pause comes with its state answer, not from here.
  if (kind != TRANSFER_INFO_UPLOAD && kind != TRANSFER_INFO_DOWNLOAD) return false;
  return ApplyTrayResult(kind, transferId, trayAccount, steps);
}

bool CActivateTransferManagerThread::AnswerTrayUploadState(
    const boost::shared_ptr<CWebpageUploadTransferThread>& thread, const std::string& transferId,
    const velo::platform::FileAccount* asker, std::wstring& stateText) {
  int state = kNoTrayState;
  std::string text;
  // Read before the question: a job still being handed over when it went
  // out may be unknown to the tray's answer even though the tray takes it
  // meanwhile (and the hand-over ends while the answer travels).
  const bool handingOver = !thread->IsHandedToTray();
  // The exchange may take up to the tray's start wait and exchange time:
  // no lock of the manager is held across it.
  const bool answered =
      CVelotrayManager::GetInstance()->SendUploadState(thread->GetTransferInfo()->GetUserName(), transferId, state,
                                                       text);
  boost::lock_guard<boost::mutex> lock(pageThreadLock);
  // The entry may have been erased or given to a new job meanwhile: the
  // answer is then that of a look-up made now (the new job has no state
  // yet), and the table keeps what it has.
  const auto entry = webpageUploadThreads.find(transferId);
  if (entry == webpageUploadThreads.end() || entry->second != thread)
    return (entry != webpageUploadThreads.end() &&
            page_job_owner::MayAct(entry->second->GetTransferInfo()->requester, asker)) ||
           HasPageTransferId(transferId, asker);
  // A tray that knows no such job (one started again after the tray that
  // took the job died) counts as no answer: nothing will ever end the job
  // there.
  if (!answered || state == kNoTrayState) {
    // A tray that is only slow keeps a job it is still being handed; one
    // whose tray took it and no longer answers, or no longer knows it, is
    // forgotten: the page learns the transfer is unknown, and its next
    // "upload" hands the job over afresh.
    if (handingOver || !thread->IsHandedToTray()) {
      if (answered) stateText = Utf8ToWide(text);
      return true;
    }
    webpageUploadThreads.erase(entry);
    PushReleasePageTransferId(transferId);
    return false;
  }
  stateText = Utf8ToWide(text);
  thread->SetWebpageTransferState(state);
  // A paused tray transfer no longer runs: the page's next start of the
  // transferId starts it again.
  if (state == CWebpageUploadTransferThread::kPause) thread->SetRunning(false);
  if (ReportUploadState(*thread, state)) {
    webpageUploadThreads.erase(entry);
    PushReleasePageTransferId(transferId);
  }
  return true;
}
