#include "transfer/download/DownloadManagerThread.h"

#include <algorithm>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <boost/thread/locks.hpp>

#include "common/PropertyDataBase.h"
#include "transfer/download/DownloadActionThread.h"
#include "transfer/job/ScheduleBaseThread.h"
#include "transfer/model/DownloadFileInfo.h"
#include "transfer/model/FileInfoList.h"

bool CDownloadManagerThread::ReleaseOpenFile(const boost::shared_ptr<CDownloadFileInfo>& file) {
  if (!file || !file->ReleaseWriteFile()) return false;
  DecreaseOpenFileCount();
  return true;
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

void CDownloadManagerThread::AddBufferedBytes(uint64_t count) {
  boost::lock_guard<boost::mutex> lock(bufferLock);
  bufferedBytes += count;
}

void CDownloadManagerThread::ReleaseBufferedBytes(uint64_t count) {
  {
    boost::lock_guard<boost::mutex> lock(bufferLock);
    bufferedBytes -= std::min(bufferedBytes, count);
  }
  bufferCondition.notify_all();
}

uint64_t CDownloadManagerThread::GetBufferedBytes() {
  boost::lock_guard<boost::mutex> lock(bufferLock);
  return bufferedBytes;
}

void CDownloadManagerThread::WaitForBufferSpace() {
  const uint64_t limit = static_cast<uint64_t>(std::max<int64_t>(options->limiteWriteBufferSize, 0));
  boost::unique_lock<boost::mutex> lock(bufferLock);
  // The job's end flags are read with a timed look: they are set under
  // other locks, which are never taken with this one.
  while (bufferedBytes > limit && !buffersReleased) {
    lock.unlock();
    const bool ending = IsCancel() || IsError();
    lock.lock();
    if (ending) return;
    bufferCondition.wait_for(lock, boost::chrono::milliseconds(100));
  }
}

void CDownloadManagerThread::PostWriteRequest(const std::string& /*uniqueId*/, uint64_t /*count*/) {}

std::wstring CDownloadManagerThread::GetServerUrl(int32_t /*sessionIndex*/) const { return {}; }

void CDownloadManagerThread::StopTransferThreads() {
  CTransferManagerBaseThread::StopTransferThreads();
  {
    boost::lock_guard<boost::mutex> lock(downloadActionLock);
    if (downloadActionThread) downloadActionThread->Close(downloadActionThread->GetThreadCount());
  }
  {
    boost::lock_guard<boost::mutex> lock(bufferLock);
    buffersReleased = true;
  }
  bufferCondition.notify_all();
}

bool CDownloadManagerThread::RunDownloadActionThread(int count) {
  if (IsCancel()) return true;
  if (IsError()) return false;
  if (!options->isDownloadFileSliceCompleted) return true;
  boost::lock_guard<boost::mutex> lock(downloadActionLock);
  if (downloadActionThread) return true;
  downloadActionThread = boost::make_shared<CDownloadActionThread>(options, this);
  downloadActionThread->Run(count);
  return downloadActionThread->GetThreadCount() > 0;
}

void CDownloadManagerThread::PostSliceCompletedAction(const boost::shared_ptr<CDownloadFileInfo>& file,
                                                      const SlicePtr& slice) {
  boost::lock_guard<boost::mutex> lock(downloadActionLock);
  if (downloadActionThread) downloadActionThread->PushActionInfo(file, slice);
}

void CDownloadManagerThread::JoinDownloadActionThread() {
  boost::lock_guard<boost::mutex> lock(downloadActionLock);
  if (downloadActionThread) downloadActionThread->JoinThreads();
}
