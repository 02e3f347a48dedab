// CActivateDownloadTransferThread: what the job keeps in the transfer state
// store so that an interrupted download resumes (the request, its files
// tagged with this run's insert id, their slices). With the request's useDb
// off every operation does nothing and reports success.
#include <filesystem>
#include <system_error>

#include <boost/pointer_cast.hpp>
#include <boost/thread/locks.hpp>

#include "common/StringConvert.h"
#include "page/download/ActivateDownloadTransferThread.h"
#include "store/TransferInfoDBManager.h"
#include "transfer/model/DownloadFileInfo.h"
#include "transfer/model/FileSlice.h"
#include "transfer/model/TransferBaseInfo.h"

namespace {

boost::shared_ptr<CDownloadFileInfo> AsDownload(const boost::shared_ptr<CFileInfo>& file) {
  return boost::dynamic_pointer_cast<CDownloadFileInfo>(file);
}

}  // namespace

void CActivateDownloadTransferThread::SaveTransferInfo() {
  if (transferInfo && transferInfo->useDb) CTransferInfoDBManager::GetInstance()->ReplaceTransferBaseInfo(transferInfo);
}

bool CActivateDownloadTransferThread::SaveTransferFileInfo(boost::shared_ptr<CFileInfo> file) {
  if (!transferInfo->useDb) return true;
  const auto download = AsDownload(file);
  if (!download) return false;
  const auto store = CTransferInfoDBManager::GetInstance();
  const std::wstring partialPath = download->GetRecordedVelotraFilePath();
  // The partial file is this job's now: the resume records no longer offer
  // it to other transfers.
  if (!partialPath.empty()) {
    const std::string uniqueId = download->GetUniqueId();
    bool cleared = false;
    {
      boost::lock_guard<boost::mutex> lock(resumeClearedLock);
      const auto found = resumeCleared.find(uniqueId);
      cleared = found != resumeCleared.end() && found->second == partialPath;
    }
    if (!cleared) {
      const bool open = download->IsWriteFileOpen();
      if (store->DeleteDownloadResumeFileInfoByUniqueId(partialPath, uniqueId) && open) {
        boost::lock_guard<boost::mutex> lock(resumeClearedLock);
        resumeCleared[uniqueId] = partialPath;
      }
    }
  }
  return store->UpsertTransferDownloadFileInfo(transferId, insertId, download);
}

bool CActivateDownloadTransferThread::SaveTransferFileSlices(boost::shared_ptr<CFileInfo> file) {
  if (!transferInfo->useDb) return true;
  FlushStoreWrites();
  const auto download = AsDownload(file);
  return download && CTransferInfoDBManager::GetInstance()->SaveTransferDownloadFileSlices(transferId, download);
}

bool CActivateDownloadTransferThread::SaveTransferFileSlice(boost::shared_ptr<CFileInfo> file,
                                                            boost::shared_ptr<CFileSlice> slice) {
  if (!transferInfo->useDb) return true;
  const auto download = AsDownload(file);
  const auto downloadSlice = boost::dynamic_pointer_cast<CDownloadFileSlice>(slice);
  // The store takes the file's slice-list lock itself while it reads the
  // slice, so none is held here.
  return download && downloadSlice &&
         CTransferInfoDBManager::GetInstance()->UpsertTransferDownloadFileSlice(transferId, download, downloadSlice);
}

bool CActivateDownloadTransferThread::LoadTransferFileInfo(boost::shared_ptr<CFileInfo> file) {
  const auto download = AsDownload(file);
  if (transferInfo->useDb) FlushStoreWrites();
  if (transferInfo->useDb && download && !download->IsTempSize()) {
    const auto store = CTransferInfoDBManager::GetInstance();
    try {
      if (store->SelectTransferDownloadFileInfo(transferId, download)) {
        const std::wstring partialPath = download->GetVelotraFilePath();
        std::error_code error;
        if (download->IsTransferCompleted()) return true;
        if (!partialPath.empty() && std::filesystem::exists(WideToUtf8(partialPath), error)) {
          // The partial file is continued: the schedule keeps what the
          // stored slices count as written and fetches only the rest. The
          // run that made the partial file settled the file's name and made
          // its target too; asked again, the duplicate check would find
          // that target and put the file under another name, leaving both
          // behind.
          download->SetNeedNewTransfer(false);
          download->SetDuplicateChecked(true);
          return true;
        }
        // The stored progress belongs to a partial file that is gone: the
        // file starts again from its first byte.
        download->SetNewFileName(std::wstring());
        download->SetFirstSchedule(false);
        download->SetCreatedSliceSize(0);
        download->SetTransferBytes(0);
        download->SetVelotraFileName(std::wstring());
        store->DeleteTransferDownloadFileSlices(transferId, download);
        if (!partialPath.empty()) store->DeleteDownloadResumeFileInfoByUniqueId(partialPath, std::string());
      }
    } catch (...) {
      // A restore that fails in any way leaves the file to start as new.
    }
  }
  SaveTransferFileInfo(file);
  return false;
}

int CActivateDownloadTransferThread::GetStoredFileCount() {
  if (!transferInfo->useDb) return 0;
  return CTransferInfoDBManager::GetInstance()->GetTransferDownloadFileInfoCount(transferId, insertId);
}

std::vector<boost::shared_ptr<CTransferFileInfo>> CActivateDownloadTransferThread::GetStoredFilePage(int offset,
                                                                                                   int count) {
  std::vector<boost::shared_ptr<CTransferFileInfo>> files;
  if (!transferInfo->useDb) return files;
  for (const auto& file :
       CTransferInfoDBManager::GetInstance()->SelectTransferDownloadFileInfoPage(transferId, insertId, offset, count))
    files.push_back(file);
  return files;
}

void CActivateDownloadTransferThread::RemoveTransferRecords() {
  if (!transferInfo->useDb) return;
  FlushStoreWrites();
  const auto store = CTransferInfoDBManager::GetInstance();
  store->RemoveVirtualFileInfoDB(transferId);
  store->RemoveTransferDownloadFileInfoDB(transferId);
  store->RemoveTransferDownloadFileSliceDB(transferId);
  store->DeleteTransferInfo(transferId);
}
