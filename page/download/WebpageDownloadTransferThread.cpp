#include "page/download/WebpageDownloadTransferThread.h"

#include <boost/chrono/duration.hpp>
#include <boost/thread/locks.hpp>

#include "common/StringConvert.h"
#include "transfer/model/TransferBaseInfo.h"

CWebpageDownloadTransferThread::CWebpageDownloadTransferThread(boost::shared_ptr<CTransferBaseInfo> info)
    : CActivateDownloadTransferThread(std::move(info)) {}

CWebpageDownloadTransferThread::~CWebpageDownloadTransferThread() = default;

void CWebpageDownloadTransferThread::Entry() {
  SetRunning(true);
  SetWebpageTransferState(kTransferring);
  // The stop request is the base's; it is looked at between short waits.
  {
    boost::unique_lock<boost::mutex> lock(pageLock);
    while (!IsStopRequested()) resumeAnswered.wait_for(lock, boost::chrono::milliseconds(20));
  }
  const bool pause = IsPauseRequested();
  SetWebpageTransferState(pause ? kPause : kCancel);
  SetRunning(false);
  if (!pause) EraseTransferThread();
}

int CWebpageDownloadTransferThread::GetWebpageTransferState() const {
  boost::lock_guard<boost::mutex> lock(pageLock);
  return webpageTransferState;
}

void CWebpageDownloadTransferThread::SetWebpageTransferState(int state) {
  boost::lock_guard<boost::mutex> lock(pageLock);
  webpageTransferState = state;
}

std::wstring CWebpageDownloadTransferThread::StateWord(int state) {
  static const wchar_t* const kWords[] = {L"Ready", L"Transferring", L"Complete", L"Cancel", L"Pause", L"Error"};
  return state >= kReady && state <= kError ? kWords[state] : L"";
}

int CWebpageDownloadTransferThread::MakeStateJson(std::wstring& stateText) const {
  const int state = GetWebpageTransferState();
  stateText = L"{\"transferId\":\"" + Utf8ToWide(GetTransferId()) + L"\",\"webpageTransferState\":" +
              std::to_wstring(state) + L",\"transferStateString\":\"" + StateWord(state) + L"\"}";
  return state;
}

bool CWebpageDownloadTransferThread::SetFinalStateReported() {
  boost::lock_guard<boost::mutex> lock(pageLock);
  finalStateReported = true;
  return eraseRequested;
}

bool CWebpageDownloadTransferThread::SetEraseRequested() {
  boost::lock_guard<boost::mutex> lock(pageLock);
  eraseRequested = true;
  return finalStateReported;
}

void CWebpageDownloadTransferThread::SendMFTCancelInfo() {
  if (transferInfo && transferInfo->useDb) SendMFTCancelStatus();
}

void CWebpageDownloadTransferThread::SetResumeAnswer(const std::wstring& answer) {
  boost::lock_guard<boost::mutex> lock(pageLock);
  resumeAnswer = answer;
}

void CWebpageDownloadTransferThread::SignalResumeDialogResult() {
  {
    boost::lock_guard<boost::mutex> lock(pageLock);
    resumeSignalled = true;
  }
  resumeAnswered.notify_all();
}

std::wstring CWebpageDownloadTransferThread::WaitResumeDialogResult(int milliseconds) {
  boost::unique_lock<boost::mutex> lock(pageLock);
  if (!resumeAnswered.wait_for(lock, boost::chrono::milliseconds(milliseconds), [this] { return resumeSignalled; }))
    return std::wstring();
  resumeSignalled = false;
  return resumeAnswer;
}
