// A page upload the user's tray program runs (see
// WebpageUploadTransferThread.h): its sources, the hand-over, and the later
// batches of files, which go to the tray too.
#include "page/upload/WebpageUploadTransferThread.h"

#include "transfer/model/WebpageTransferInfo.h"
#include "tray/VelotrayManager.h"

namespace {

// The page's error text when the tray does not take the transfer.
constexpr wchar_t kTrayRefusedText[] = L"The tray program did not take the transfer.";

}  // namespace

bool CWebpageUploadTransferThread::CheckSourceFiles() {
  // A page names its files as objects; a plain text is taken as a path,
  // anything else names no file.
  return FindTrayOnlySource(true);
}

bool CWebpageUploadTransferThread::HandOverToTray() {
  // The tray runs the job from here on: it reports its results through
  // "/trayTransferResult" and answers the page's state questions, so the
  // thread stays running for the page's pause and state answers.
  if (SendTransferToTray(0)) {
    handedToTray = true;
    return true;
  }
  // Refused: nothing runs the transfer. The page reads an error instead of
  // "Ready" for ever, and the finished thread asks to go.
  trayTransfer = false;
  SetTransferPhase(L"transferPreparation", L"", kTrayRefusedText);
  SetWebpageTransferState(kError);
  return false;
}

bool CWebpageUploadTransferThread::AddTrayFiles(const std::string& filesJson) {
  return CVelotrayManager::GetInstance()->AddMakeFilesInfo(pageInfo->GetUserName(), transferId, filesJson);
}
