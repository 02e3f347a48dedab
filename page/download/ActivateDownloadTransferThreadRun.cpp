// CActivateDownloadTransferThread: the run of the download job manager and
// the handlers this job gives it as callbacks.
#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <boost/thread/locks.hpp>

#include "common/PropertyDataBase.h"
#include "common/StringTable.h"
#include "ecm/KarmoECMDownloadManagerThread.h"
#include "notify/MFTManager.h"
#include "notify/MFTMessageJson.h"
#include "page/download/ActivateDownloadTransferThread.h"
#include "store/TransferInfoDBManager.h"
#include "transfer/download/DownloadManagerThread.h"
#include "transfer/job/MFTTransferInfo.h"
#include "transfer/model/DownloadFileInfo.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/FileSlice.h"
#include "transfer/model/TransferBaseInfo.h"
#include "transfer/model/TransferErrorInfo.h"
#include "tray/VelotrayManager.h"

using namespace boost::placeholders;

void CActivateDownloadTransferThread::ExecuteTransferThread() {
  if (IsStopRequested()) return;
  {
    // A new run clears the resume records of its partial files once more.
    boost::lock_guard<boost::mutex> lock(resumeClearedLock);
    resumeCleared.clear();
  }
  transferInfo->InitTransferTimes();
  propertyData->firstTransferTime = transferInfo->firstTransferTime;
  SaveTransferInfo();
  if (transferInfo->retryTransferCount > 0) transferInfo->isRetryTransfer = true;
  const bool isRetry = transferInfo->isRetryTransfer;
  if (IsStopRequested()) return;
  if (!transferInfo->monitorServer.empty() && transferInfo->useDb) {
    const auto mft = CMFTManager::GetInstance();
    mft->SavePropertyData(false, transferId, propertyData);
    mft->AddMFTInfo(false, false, transferId);
  }

  const auto messages = boost::make_shared<CStringTable>();
  const boost::shared_ptr<CDownloadManagerThread> job =
      IsEcmDownload()
          ? boost::make_shared<CKarmoECMDownloadManagerThread>(propertyData, fileInfoList, EcmFolderQueue(), messages)
          : boost::make_shared<CDownloadManagerThread>(propertyData, fileInfoList, messages);
  // The handlers hold the plain `this`: this function joins the manager
  // before it returns, and the destructor stops a running one first.
  job->SetFileCompleteCallback(boost::bind(&CActivateDownloadTransferThread::FinishDownloadFile, this, _1));
  job->fileStatusCallback = boost::bind(&CActivateDownloadTransferThread::SaveTransferFileInfo, this, _1);
  job->fileProgressCallback = boost::bind(&CActivateDownloadTransferThread::SaveTransferFileSlices, this, _1);
  job->SetSliceTransferredCallback(boost::bind(&CActivateDownloadTransferThread::SaveTransferFileSlice, this, _1, _2));
  job->SetSaveFileCallback(boost::bind(&CActivateDownloadTransferThread::LoadStoredFileSlice, this, _1, _2));
  // Fired after a failed slice was made again; the stored slices go first.
  job->sliceRecreatedCallback = [this](const std::string& uniqueId) { DeleteStoredFileSlices(uniqueId); };
  job->SetTransferStartCallback(boost::bind(&CActivateDownloadTransferThread::CallbackTransferStart, this));
  job->SetTransferCompleteCallback(
      boost::bind(&CActivateDownloadTransferThread::CallbackTransferCompleted, this, fileInfoList));
  job->SetTransferErrorCallback(boost::bind(&CActivateDownloadTransferThread::CallbackTransferError, this, fileInfoList));
  job->SetTransferCancelCallback(
      boost::bind(&CActivateDownloadTransferThread::CallbackTransferCancel, this, fileInfoList));
  job->SetErrorReportCallback(boost::bind(&CActivateDownloadTransferThread::OnSocketError, this, _1));
  job->SetDuplicateFileCallback(
      boost::bind(&CActivateDownloadTransferThread::ResolveDuplicateFile, this, _1, _2, _3, _4));
  job->SetMFTReportCallback(boost::bind(&CActivateDownloadTransferThread::SendMFTInfo, this, _1));
  job->transferEndCallback = boost::bind(&CActivateDownloadTransferThread::OnTransferEnd, this);
  job->SetTransferResultCallback(boost::bind(&CActivateDownloadTransferThread::MakeFileResult, this));
  job->proxyLookupCallback = [this](const std::wstring& url) { return GetProxyUrlList(url); };
  job->SetFileListCompleted(CTransferInfoDBManager::GetInstance()->IsFinishAddDownloadFiles(transferId));
  {
    // The manager is published and started in one step under the stop
    // lock: a stop that came while it was made is seen here, and a later
    // one finds it started (a stop given between the two was lost).
    boost::lock_guard<boost::mutex> stop(stopLock);
    if (stopRequested) return;
    {
      boost::lock_guard<boost::mutex> lock(managerLock);
      manager = job;
    }
    if (!job->Start(isRetry, true)) return;
  }
  job->Join();
  FlushStoreWrites();
}

boost::shared_ptr<CFileSlice> CActivateDownloadTransferThread::LoadStoredFileSlice(
    boost::shared_ptr<CTransferFileInfo> file, uint64_t offset) {
  if (!transferInfo->useDb) return {};
  const auto download = boost::dynamic_pointer_cast<CDownloadFileInfo>(file);
  if (!download) return {};
  const auto store = CTransferInfoDBManager::GetInstance();
  // A file that continues an earlier transfer's partial file reads that
  // transfer's slices.
  const boost::shared_ptr<CFileSlice> slice =
      !download->resumeTransferId.empty() && !download->resumeRowId.empty()
          ? store->SelectTransferDownloadFileSliceByOffset(download->resumeTransferId, download->resumeRowId,
                                                           download, offset)
          : store->SelectTransferDownloadFileSlice(transferId, download, offset);
  // A slice stored before any of its bytes were written holds nothing to
  // take over. Taken as a record it would claim the partial file reaches
  // its start; a run ended while such slices were handed out (ahead of
  // what was written) would then find the partial file short of that
  // claim and fetch the whole file again, the written slices too.
  if (slice && !slice->IsTransferCompleted() && slice->GetTotalTransferBytes() <= 0) return {};
  return slice;
}

bool CActivateDownloadTransferThread::DeleteStoredFileSlices(const std::string& uniqueId) {
  if (!transferInfo->useDb) return true;
  // Rows still on their way would land after the delete.
  FlushStoreWrites();
  return CTransferInfoDBManager::GetInstance()->DeleteTransferDownloadFileSlicesByUniqueId(transferId, uniqueId);
}

bool CActivateDownloadTransferThread::SendMFTInfo(boost::shared_ptr<CMFTTransferInfo> message) {
  if (!message) return false;
  const auto mft = CMFTManager::GetInstance();
  if (!transferInfo->monitorServer.empty() && !mft->ExistTransferThread(transferId) && transferInfo->useDb) {
    mft->SavePropertyData(false, transferId, propertyData);
    mft->AddMFTInfo(false, false, transferId);
  }
  if (!transferInfo->useDb) return true;
  if (message->transferId.empty()) message->transferId = transferId;
  if (message->jsonText.empty()) message->jsonText = MakeMFTMessageJson(*message);
  return mft->InsertMFTInfo(message);
}

void CActivateDownloadTransferThread::OnTransferEnd() { CMFTManager::GetInstance(); }
