#include "transfer/download/DownloadManagerThread.h"

#include <boost/pointer_cast.hpp>
#include <boost/thread/locks.hpp>

#include "common/PropertyDataBase.h"
#include "transfer/job/ScheduleBaseThread.h"
#include "transfer/model/DownloadFileInfo.h"
#include "transfer/model/FileInfoList.h"

bool CDownloadManagerThread::ReleaseOpenFile(const boost::shared_ptr<CDownloadFileInfo>& file) {
  if (!file || !file->ReleaseWriteFile()) return false;
  DecreaseOpenFileCount();
  return true;
}

boost::shared_ptr<CDownloadFileInfo> CDownloadManagerThread::AddDownloadFileInfo(const DownloadFileEntry& entry) {
  IncreaseTotalFileCount();
  if (!fileInfoList->AddDownloadFileInfoEx(entry)) return {};
  auto file = boost::dynamic_pointer_cast<CDownloadFileInfo>(fileInfoList->FindFileInfo(entry.uniqueId));
  if (!file) return {};
  boost::lock_guard<boost::mutex> lock(threadListLock);
  if (scheduleThread) scheduleThread->AddFile(file);
  return file;
}

bool CDownloadManagerThread::SendsDownloadActions() const {
  return options->isDownloadAction && options->GetDownloadType() != "direct";
}

bool CDownloadManagerThread::SendStartDownloadFile(const FileInfoPtr& fileInfo, TransferErrorInfo& /*error*/) {
  if (!SendsDownloadActions() || !fileInfo) return true;
  // The download actions are not sent by this manager: the job goes on
  // without the notice, and the log says so.
  WriteTransferLog(1, 1, L"Download Start Action\t" + fileInfo->GetUrl(0) + L"\tnot sent\r\n");
  return true;
}

void CDownloadManagerThread::PushDecryptBuffer(const FileInfoPtr& /*fileInfo*/) {}
