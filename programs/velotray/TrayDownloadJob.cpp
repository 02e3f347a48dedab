#include "programs/velotray/TrayDownloadJob.h"

#include "programs/velotray/DownloadRunner.h"

namespace velotray {

TrayDownloadJob::TrayDownloadJob(boost::shared_ptr<CTransferBaseInfo> info, DownloadRunner& runner)
    : CActivateDownloadTransferThread(std::move(info)), runner_(runner) {}

// The manager calls this object's handlers: it is stopped and the worker
// joined before this class's part goes.
TrayDownloadJob::~TrayDownloadJob() { EndRun(); }

void TrayDownloadJob::EraseTransferThread() { runner_.OnJobErased(GetTransferId()); }

bool TrayDownloadJob::CallbackTransferStart() {
  const bool go = CActivateDownloadTransferThread::CallbackTransferStart();
  if (go && !started.exchange(true)) runner_.OnJobStarted(GetTransferId());
  return go;
}

// Each outcome is kept before the base's handler, whose store writes and
// callback post may take a while: a state question meanwhile reads the end.
void TrayDownloadJob::CallbackTransferCompleted(boost::shared_ptr<CFileInfoList> list) {
  outcome = 2;
  CActivateDownloadTransferThread::CallbackTransferCompleted(std::move(list));
}

void TrayDownloadJob::CallbackTransferCancel(boost::shared_ptr<CFileInfoList> list) {
  outcome = 3;
  CActivateDownloadTransferThread::CallbackTransferCancel(std::move(list));
}

void TrayDownloadJob::CallbackTransferError(boost::shared_ptr<CFileInfoList> list) {
  outcome = 5;
  CActivateDownloadTransferThread::CallbackTransferError(std::move(list));
}

}  // namespace velotray
