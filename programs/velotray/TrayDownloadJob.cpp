#include "programs/velotray/TrayDownloadJob.h"

#include <boost/pointer_cast.hpp>

#include "common/PropertyDataBase.h"
#include "common/VeloTransferLog.h"
#include "programs/velotray/DownloadRunner.h"
#include "programs/velotray/OwnAccount.h"
#include "store/TransferInfoDBManager.h"
#include "transfer/model/DownloadFileInfo.h"
#include "transfer/model/FileSlice.h"
#include "transfer/model/TransferBaseInfo.h"

namespace velotray {

// The queue's writers are the base's own row writes, which the overrides
// below replace with a push.
TrayDownloadJob::TrayDownloadJob(boost::shared_ptr<CTransferBaseInfo> info, DownloadRunner& runner)
    : CActivateDownloadTransferThread(std::move(info)),
      runner_(runner),
      storeQueue_([this](const CDownloadStoreQueue::FilePtr& file) {
                    OnWriteResult(CActivateDownloadTransferThread::SaveTransferFileInfo(file));
                  },
                  [this](const CDownloadStoreQueue::SliceRows& rows) {
                    OnWriteResult(
                        CTransferInfoDBManager::GetInstance()->UpsertTransferDownloadFileSliceBatch(transferId, rows));
                  }) {}

void TrayDownloadJob::OnWriteResult(bool written) {
  if (!written && !storeFailed_.exchange(true)) runner_.OnStoreFailed(GetTransferId());
}

// The manager calls this object's handlers: it is stopped and the worker
// joined before this class's part goes; the rows still queued are written
// before the queue goes.
TrayDownloadJob::~TrayDownloadJob() {
  EndRun();
  storeQueue_.Stop();
}

bool TrayDownloadJob::SaveTransferFileInfo(boost::shared_ptr<CFileInfo> file) {
  const auto download = boost::dynamic_pointer_cast<CDownloadFileInfo>(file);
  if (!transferInfo->useDb || !download) return CActivateDownloadTransferThread::SaveTransferFileInfo(file);
  storeQueue_.PushFile(download);
  return true;
}

bool TrayDownloadJob::SaveTransferFileSlice(boost::shared_ptr<CFileInfo> file, boost::shared_ptr<CFileSlice> slice) {
  const auto download = boost::dynamic_pointer_cast<CDownloadFileInfo>(file);
  const auto downloadSlice = boost::dynamic_pointer_cast<CDownloadFileSlice>(slice);
  if (!transferInfo->useDb || !download || !downloadSlice)
    return CActivateDownloadTransferThread::SaveTransferFileSlice(file, slice);
  storeQueue_.PushSlice(download, downloadSlice);
  return true;
}

void TrayDownloadJob::UseLogLevel(uint64_t level) { propertyData->SetLogLevel(level); }

void TrayDownloadJob::LogRequest(const std::wstring& param) {
  if (!transferLog || !transferLog->IsOn(CVeloLog::kBasic)) return;
  transferLog->WriteForAccount(CVeloLog::kBasic, CVeloLog::kLine,
                               L"transferStart\t" + CVeloLog::CutRequestText(param) + L"\r\n", OwnAccountName());
}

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
  FlushStoreWrites();
  CActivateDownloadTransferThread::CallbackTransferCompleted(std::move(list));
}

void TrayDownloadJob::CallbackTransferCancel(boost::shared_ptr<CFileInfoList> list) {
  outcome = storeFailed_ ? 5 : 3;
  FlushStoreWrites();
  // The stop a failed write asked for ends the run as the error it is.
  if (storeFailed_) {
    outcome = 5;
    CActivateDownloadTransferThread::CallbackTransferError(std::move(list));
    return;
  }
  CActivateDownloadTransferThread::CallbackTransferCancel(std::move(list));
}

void TrayDownloadJob::CallbackTransferError(boost::shared_ptr<CFileInfoList> list) {
  outcome = 5;
  FlushStoreWrites();
  CActivateDownloadTransferThread::CallbackTransferError(std::move(list));
}

}  // namespace velotray
