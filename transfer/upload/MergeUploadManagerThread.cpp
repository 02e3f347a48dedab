#include "transfer/upload/MergeUploadManagerThread.h"

#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>

#include "common/PropertyDataBase.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/MergeUploadFileInfo.h"
#include "transfer/upload/MergeUploadScheduleThread.h"
#include "transfer/upload/MergeUploadTransferThread.h"

CMergeUploadManagerThread::CMergeUploadManagerThread(boost::shared_ptr<CMergeUploadFileInfo> mergeFileInfo,
                                                     boost::shared_ptr<CPropertyDataBase> options,
                                                     boost::shared_ptr<CFileInfoList> fileList,
                                                     boost::shared_ptr<CAdditionFileInfoQueue> additionQueue,
                                                     boost::shared_ptr<CStringTable> messageTable)
    : CUploadManagerThread(std::move(options), std::move(fileList), std::move(additionQueue),
                           std::move(messageTable)),
      mergeFileInfo(std::move(mergeFileInfo)) {}

CMergeUploadManagerThread::~CMergeUploadManagerThread() {
  // The run reads the merged record: it ends before the record goes.
  Join();
}

bool CMergeUploadManagerThread::CreateScheduleThread() {
  boost::shared_lock<boost::shared_mutex> stop(stopLock);
  boost::lock_guard<boost::mutex> lock(threadListLock);
  if (stopFlag || scheduleThread) return false;
  scheduleThread = boost::make_shared<CMergeUploadScheduleThread>(this, options, fileInfoList, &transferItemQueue);
  return true;
}

boost::shared_ptr<CTransferBaseThread> CMergeUploadManagerThread::MakeSession(int32_t index) {
  return boost::make_shared<CMergeUploadTransferThread>(index, *this, options, fileInfoList, &transferItemQueue);
}

bool CMergeUploadManagerThread::CanStartRun() { return mergeFileInfo != nullptr; }

bool CMergeUploadManagerThread::EndsBeforeTransfer() {
  if (!CUploadManagerThread::EndsBeforeTransfer()) return false;
  if (IsError() || IsCancel() || fileInfoList->GetFileInfoCount() != 0) return true;
  // Not one file could be read: nothing can be merged.
  RecordJobFailure(TransferErrorInfo::OpenFilesFailure(options->retryTransferCount, options->retryTransferDelay));
  return true;
}

void CMergeUploadManagerThread::DecideJobSettings() {
  CUploadManagerThread::DecideJobSettings();
  mergeFileInfo->SetSliceSize(static_cast<int64_t>(maxSliceSize.load()));
  // The merged stream is one more file of the job: its close is counted
  // like each source file's.
  IncreaseTotalFileCount();
}

bool CMergeUploadManagerThread::AfterTransferStart(TransferErrorInfo&) {
  // The stream's slices carry no verify key: none is asked for.
  return true;
}
