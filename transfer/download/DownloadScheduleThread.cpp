#include "transfer/download/DownloadScheduleThread.h"

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/thread.hpp>
#include <filesystem>
#include <optional>
#include <system_error>

#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "common/SystemFileHelper.h"
#include "request/Redaction.h"
#include "request/ResponseData.h"
#include "request/VeloCURL.h"
#include "transfer/download/DownloadFileErrors.h"
#include "transfer/download/DownloadFileRequests.h"
#include "transfer/job/JobLog.h"
#include "transfer/job/JobOutcome.h"
#include "transfer/job/NamedMutexManager.h"
#include "transfer/job/TransferRequest.h"
#include "transfer/model/DecryptFileInfo.h"
#include "transfer/model/DownloadFileInfo.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/FileSlice.h"
#include "transfer/model/TransferErrorInfo.h"
#include "transfer/model/TransferItem.h"
#include "transfer/model/TransferItemQueue.h"

namespace {

using Lock = boost::lock_guard<boost::mutex>;
namespace fs = std::filesystem;

// A worker that found files pending but none it may take waits this long.
constexpr int kNoFileReadyMilliseconds = 1000;
// A worker that found no file pending while more may come waits this long
// before it asks again, instead of spinning through the queue.
constexpr int kNoFilePendingMilliseconds = 100;

boost::shared_ptr<CDownloadFileInfo> AsDownload(const boost::shared_ptr<CFileInfo>& file) {
  return boost::dynamic_pointer_cast<CDownloadFileInfo>(file);
}

uint64_t SizeOf(const CTransferFileInfo& file) {
  return static_cast<uint64_t>(std::max<int64_t>(file.GetFileSize(), 0));
}

CNamedMutexRegistry& PathLocks() {
  static CNamedMutexRegistry registry;
  return registry;
}

// The folder that holds the path.
fs::path FolderOf(const std::wstring& path) { return fs::path(WideToUtf8(path)).parent_path(); }

}  // namespace

boost::shared_ptr<CNamedMutexManager> CDownloadScheduleThread::AcquireNamedMutex(const std::wstring& path) {
  return PathLocks().AcquireNamedMutex(path);
}

void CDownloadScheduleThread::ReleaseNamedMutex(const std::wstring& path) { PathLocks().ReleaseNamedMutex(path); }

size_t CDownloadScheduleThread::GetNamedMutexCount() { return PathLocks().GetEntryCount(); }

void CDownloadScheduleThread::SetCancelAll(bool value) {
  Lock lock(cancelAllLock);
  cancelAll = value;
}

bool CDownloadScheduleThread::IsCancelAll() {
  Lock lock(cancelAllLock);
  return cancelAll;
}

void CDownloadScheduleThread::Book(const CTransferFileInfo& file, bool addSize) {
  if (addSize) job->AddTotalBytes(SizeOf(file));
  job->AddCompletedBytes(file.GetTransferBytes());
  job->AddTransferredBytes(file.GetTransferBytes());
}

void CDownloadScheduleThread::RestorePendingFiles() {
  // Files listed after the run counted (by the file-list thread while the
  // run waited for the first file) add their size here.
  RestoreListedFiles([this](const CTransferFileInfo& file, bool sizeCounted) { Book(file, !sizeCounted); });
}

void CDownloadScheduleThread::TopUp() {
  if (!sessionCount) return;
  const int count = 2 * sessionCount->load() - itemQueue.GetCount() - job->GetScheduledSliceCount();
  for (int i = 0; i < count; ++i) PushNextRequest(std::string());
}

bool CDownloadScheduleThread::AddFile(const boost::shared_ptr<CFileInfo>& fileInfo) {
  const auto file = AsDownload(fileInfo);
  if (!file) return false;
  {
    Lock lock(pendingFileLock);
    const std::string key = file->GetUniqueId();
    // A file the manager listed itself (a file-info record or a relay
    // answer) was counted by it: it only becomes pending here.
    if (fileList->FindFileInfo(key) == fileInfo) {
      if (std::find(pendingFiles.begin(), pendingFiles.end(), key) != pendingFiles.end()) return true;
    } else {
      if (!fileList->AddFileInfo(fileInfo)) return false;
      Book(*file, fileList->presetTotalFileSize == 0);
      // A file already finished counts once, whichever way it finished.
      if (file->IsTransferPass() || file->IsTransferCompleted()) job->IncreaseCompletedFileCount();
    }
    pendingFiles.push_back(key);
  }
  TopUp();
  return true;
}

boost::shared_ptr<CTransferFileInfo> CDownloadScheduleThread::GetNextPendingFile() {
  return WalkPendingFiles([this](const std::string& key, const boost::shared_ptr<CFileInfo>& record) {
    const auto file = AsDownload(record);
    if (!file) return PendingStep::kKeep;
    const bool finished = file->IsTransferCompleted() || file->IsTransferCancel() || file->IsTransferPass();
    if (finished) {
      // A file given up or cancelled with its partial file open would hold
      // one of the open-file places for good.
      if (!file->IsTransferCompleted()) pipelineJob->ReleaseOpenFile(file);
      if (fileList->removeFinishedFiles) fileList->RemoveFileInfo(key);
      return PendingStep::kDrop;
    }
    if (file->IsAllSlicesCreated()) return PendingStep::kDrop;
    const bool mayOpen =
        pipelineJob->GetOpenFileCount() <= CDownloadJobContext::kMaxOpenFiles || file->IsWriteFileOpen();
    return !file->IsScheduling() && mayOpen ? PendingStep::kTake : PendingStep::kKeep;
  });
}

void CDownloadScheduleThread::GetSliceSize(const boost::shared_ptr<CTransferFileInfo>& fileInfo) {
  const auto file = AsDownload(fileInfo);
  if (!file) return;
  if (file->IsTempSize()) {
    file->SetSliceSize(0);
    return;
  }
  if (file->GetSliceSize() > 0) return;
  // A resumed file keeps the slicing its records have.
  int64_t existing = 0;
  if (const auto first = file->GetFileSliceAt(0))
    existing = first->GetTransferEndOffset() - first->GetTransferStartOffset() + 1;
  SetFileSliceSize(*file, existing, false);
}

void CDownloadScheduleThread::Entry() {
  for (;;) {
    const boost::shared_ptr<CScheduleItem> item = itemQueue.WaitPop();
    switch (item->GetType()) {
      case CScheduleItem::kEnd:
        return;
      case CScheduleItem::kNext:
        ScheduleFile(item);
        break;
      case CScheduleItem::kRecreate:
        RecreateFileSlice(item);
        break;
      default:
        break;
    }
  }
}

void CDownloadScheduleThread::RecreateFileSlice(const boost::shared_ptr<CScheduleItem>& item) {
  const std::string key = item->GetKey();
  if (const auto file = AsDownload(fileList->FindFileInfo(key))) {
    file->ResetDownload();
    AddPendingFile(key);
  } else {
    job->GetJobLog().Debug([&] { return "RecreateFileSlice\t" + key + "\tErase FileInfo\r\n"; });
  }
  TopUp();
}

CDownloadScheduleThread::OpenFilePlace::OpenFilePlace(CDownloadJobContext& job,
                                                     boost::shared_ptr<CDownloadFileInfo> file, bool take)
    : job(job), file(std::move(file)), held(take) {
  if (held) job.IncreaseOpenFileCount();
}

CDownloadScheduleThread::OpenFilePlace::~OpenFilePlace() {
  if (held && !file->IsWriteFileOpen()) job.DecreaseOpenFileCount();
}

void CDownloadScheduleThread::PushFollowUpRequest(const boost::shared_ptr<CDownloadFileInfo>& /*file*/) {
  PushNextRequest(std::string());
}

void CDownloadScheduleThread::ScheduleFile(const boost::shared_ptr<CScheduleItem>& /*item*/) {
  if (IsCancelAll()) return;
  if (GetPendingFileCount() < 1) {
    if (job->IsFileInfoFinished()) {
      RestUntilOtherRequest(kNoFilePendingMilliseconds);
      PushNextRequest(std::string());
    }
    return;
  }
  boost::shared_ptr<CDownloadFileInfo> file;
  // The place of a partial file this request may open is taken with the
  // choice, under the schedule lock, so that workers choosing at once never
  // open more than the limit; it is given back when the request ends
  // without the file open.
  std::optional<OpenFilePlace> place;
  {
    boost::unique_lock<boost::mutex> lock(scheduleLock);
    file = AsDownload(GetNextPendingFile());
    if (!file) {
      PushNextRequest(std::string());
      lock.unlock();
      RestUntilOtherRequest(kNoFileReadyMilliseconds);
      return;
    }
    file->SetScheduling(true);
    place.emplace(*pipelineJob, file, !file->IsWriteFileOpen() && !file->IsFolder() && !options->IsDisableClientIO());
  }

  if (!PrepareTransfer(file)) return;
  ScheduleSlice(file);
  file->SetScheduling(false);
}

bool CDownloadScheduleThread::PrepareTransfer(const boost::shared_ptr<CDownloadFileInfo>& file) {
  // A job that failed or stopped since this request was taken prepares
  // nothing. The file may be the very one whose failure ended the job: the
  // worker that reported it let go of it after failing the job, and
  // preparing it again would report that failure a second time.
  if (job->IsCancel() || job->IsError()) {
    file->SetScheduling(false);
    return false;
  }
  // A target refused when the file was listed: its record is the failure.
  if (file->IsShouldTransferPass() && !file->IsTransferPass()) {
    TransferErrorInfo refusal;
    file->GetDownloadFullPath(&refusal);
    HandleRefusedTarget(file, refusal);
    return false;
  }

  // An encrypted file without a key could only be fetched as bytes that
  // never decrypt.
  if (file->IsCrypt() && !file->IsFolder()) {
    const auto* decrypt = dynamic_cast<const CDecryptFileInfo*>(file.get());
    if (!decrypt || !decrypt->HasKey()) {
      Log([&] { return L"DecryptFile\t" + file->GetFileName() + L"\tno key\r\n"; });
      TransferErrorInfo record = MakeDecryptError(*options, *file, L"DecryptFile Key", L"the file has no key");
      HandleFileAccessFailure(file, record);
      return false;
    }
  }

  if (!file->IsDownloadStartSent()) {
    file->SetStartTime(boost::posix_time::microsec_clock::universal_time());
    TransferErrorInfo error(options->retryTransferCount, options->retryTransferDelay);
    const bool sent = pipelineJob->SendStartDownloadFile(file, error);
    file->SetDownloadStartSent(sent);
    if (!sent) {
      HandleStartFailure(file, error);
      return false;
    }
  }

  if (!file->IsFirstSchedule()) {
    if (!PrepareFirstSchedule(file)) return false;
    file->SetFirstSchedule(true);
  }

  if (!file->IsDownloadFileInfoSent() && (options->IsViaTransfer() || !file->GetViaUrl().empty())) {
    TransferErrorInfo error(options->retryTransferCount, options->retryTransferDelay);
    if (!SendDownloadFileInfo(file, error)) {
      Log([&] { return file->GetFilePath() + L"\tSendDownloadFileInfo failed\r\n"; });
      HandleFileInfoFailure(file, error);
      return false;
    }
  }

  return OpenTarget(file);
}

bool CDownloadScheduleThread::PrepareFirstSchedule(const boost::shared_ptr<CDownloadFileInfo>& file) {
  GetSliceSize(file);
  if (file->GetNewFileName().empty()) file->SetNewFileName(file->GetFileName());
  if (file->GetVelotraFileName().empty()) file->MakeVelotraFileName(VELOTRA_FILE_SUFFIX);
  if (file->IsFolder()) {
    job->NotifyFileStatus(file);
    job->NotifyFileProgress(file);
  } else if (!options->IsDisableClientIO() && !PrepareTarget(file)) {
    return false;
  }
  job->PostFileNotice(file, options->serverHost, options->serverId, options->serverGroupId, L"", L"", false);
  return true;
}

bool CDownloadScheduleThread::PrepareTarget(const boost::shared_ptr<CDownloadFileInfo>& file) {
  TransferErrorInfo refusal;
  const std::wstring target = file->GetDownloadFullPath(&refusal);
  if (target.empty()) {
    HandleRefusedTarget(file, refusal);
    return false;
  }
  const boost::shared_ptr<CNamedMutexManager> entry = AcquireNamedMutex(target);
  boost::unique_lock<boost::mutex> pathLock(entry->GetMutex());
  const auto unlock = [&] {
    pathLock.unlock();
    ReleaseNamedMutex(target);
  };
  if (!file->IsDuplicateChecked() && !AskDuplicate(file, unlock)) return false;
  if (file->GetVelotraFileName().empty()) file->MakeVelotraFileName(VELOTRA_FILE_SUFFIX);
  // The answer may have renamed the file: its names are checked again.
  const std::wstring finalPath = file->GetDownloadFullPath(&refusal);
  const std::wstring partialPath = finalPath.empty() ? std::wstring() : file->GetVelotraFilePath(&refusal);
  if (finalPath.empty() || partialPath.empty()) {
    unlock();
    HandleRefusedTarget(file, refusal);
    return false;
  }
  CreateTarget(file, finalPath, partialPath);
  unlock();
  return true;
}

bool CDownloadScheduleThread::AskDuplicate(const boost::shared_ptr<CDownloadFileInfo>& file,
                                           const std::function<void()>& unlock) {
  const std::wstring nameBefore = file->GetNewFileName();
  const std::wstring partialBefore = file->GetVelotraFileName();
  int resume = 0;
  int cancel = 0;
  if (!job->AskDuplicateFile(file, resume, cancel)) {
    // Skipped: the file counts as done without a byte fetched. One the
    // handler refused with an error of its own (it has no name to be
    // written through) ends in that error, passed over, not as a skip.
    if (file->IsTransferError())
      file->SetTransferPass(true);
    else
      file->SetTransferCancel(true);
    file->SetFirstSchedule(true);
    file->SetScheduling(false);
    file->SetAllSlicesCreated(true);
    job->AddCompletedBytes(SizeOf(*file));
    job->AddTransferredBytes(SizeOf(*file));
    job->MoveToCompletedFiles(Utf8ToWide(file->GetUniqueId()));
    job->NotifyFileComplete(file);
    job->PostTransferCompletedItem(true);
    unlock();
    PushFollowUpRequest(file);
    return false;
  }
  file->SetDuplicateChecked(true);
  if (resume != 0) {
    file->SetNeedNewTransfer(false);
    if (file->GetFileSliceCount() > 0) {
      job->AddCompletedBytes(file->GetTransferBytes());
      job->AddTransferredBytes(file->GetTransferBytes());
    }
  } else if (cancel != 0) {
    SetCancelAll(true);
    file->SetTransferCancel(true);
    file->SetFirstSchedule(true);
    file->SetScheduling(false);
    file->SetAllSlicesCreated(true);
    job->PostTransferCompletedItem(false);
    unlock();
    return false;
  }
  // A handler that renames the file names its partial file too, and the
  // resume store records that name; only a rename that kept the old partial
  // name gets one after the new name.
  if (file->GetNewFileName() != nameBefore && file->GetVelotraFileName() == partialBefore)
    file->MakeVelotraFileName(VELOTRA_FILE_SUFFIX);
  return true;
}

void CDownloadScheduleThread::CreateTarget(const boost::shared_ptr<CDownloadFileInfo>& file,
                                           const std::wstring& finalPath, const std::wstring& partialPath) {
  file->SetFilePath(finalPath);
  std::error_code ignored;
  CreateFoldersForUser(FolderOf(partialPath).string(), ignored);
  job->NotifyFileStatus(file);
  job->NotifyFileProgress(file);
  // The empty final-name file is this job's to remove again should the
  // file fail: one it makes now, or one an earlier run of this transfer
  // made and this run took over (its record was lost).
  const std::string transferId = options->GetTransferId();
  std::error_code absent;
  if (!fs::exists(fs::symlink_status(fs::path(WideToUtf8(finalPath)), absent)) ||
      file->IsOwnPlaceholder(finalPath, file->OwnerTag(transferId), nullptr))
    pipelineJob->NoteCreatedTarget(finalPath);
  file->CreateTargetFiles(transferId);
}

bool CDownloadScheduleThread::OpenTarget(const boost::shared_ptr<CDownloadFileInfo>& file) {
  if (options->IsDisableClientIO() || file->IsWriteFileOpen()) return true;
  TransferErrorInfo refusal;
  const std::wstring partialPath = file->GetVelotraFilePath(&refusal);
  if (partialPath.empty()) {
    HandleRefusedTarget(file, refusal);
    return false;
  }
  std::error_code error;
  const fs::path folder = FolderOf(partialPath);
  if (!fs::exists(folder, error)) {
    if (!CreateFoldersForUser(folder.string(), error)) {
      Log([&] { return L"create_directories\t" + partialPath + L"error\r\n"; });
      TransferErrorInfo record = FileAccessError(file, 20002, L"create_directories", partialPath);
      HandleFileAccessFailure(file, record);
      return false;
    }
  }
  if (file->IsFolder()) return true;
  if (!file->OpenWriteFile(partialPath)) {
    Log([&] { return L"openFile\t" + partialPath + L"\terror\r\n"; });
    TransferErrorInfo record = FileAccessError(file, 20001, L"openFIle", partialPath);
    HandleFileAccessFailure(file, record);
    return false;
  }
  if (!TakeOverPartialFile(file, partialPath)) {
    Log([&] { return L"openFile\t" + partialPath + L"\terror\r\n"; });
    TransferErrorInfo record = FileAccessError(file, 20001, L"openFIle", partialPath);
    HandleFileAccessFailure(file, record);
    return false;
  }
  // The place was taken when the file was chosen.
  return true;
}

bool CDownloadScheduleThread::TakeOverPartialFile(const boost::shared_ptr<CDownloadFileInfo>& file,
                                                  const std::wstring& partialPath) {
  // A partial file holds only what the record this download resumes says
  // was written: a leftover of another download of the same name, or bytes
  // past what was counted, would otherwise outlive the download. Without a
  // record, or with one that claims more than the file holds, it is
  // started anew. The relay's slice lists name their own ranges and keep
  // their partial file as it is.
  int64_t kept = 0;
  if (!file->IsNeedNewTransfer()) {
    if (pipelineJob->IsSliceListMode()) return true;
    kept = RecordedLength(file);
  }
  return file->WithWriteFile([&](CVeloLogFile& writeFile) {
    std::error_code error;
    const auto length = fs::file_size(fs::path(WideToUtf8(partialPath)), error);
    if (error) return false;
    const auto held = static_cast<int64_t>(length);
    if (held < kept && file->GetFileSliceCount() == 0) {
      // Taken over slice by slice from the stored records, none of which
      // is trusted now.
      file->SetNeedNewTransfer(true);
      kept = 0;
    }
    if (held <= kept) return true;
    if (!writeFile.Truncate(kept)) return false;
    file->SetWriteOffset(kept);
    return true;
  });
}

int64_t CDownloadScheduleThread::RecordedLength(const boost::shared_ptr<CDownloadFileInfo>& file) {
  // The slices the file holds and the stored slices the schedule will take
  // over (ScheduleSlice asks at every start where the file holds none): the
  // bytes each counts as written begin at its start. A slice that counts
  // none claims nothing, not even its start: the bytes before it are other
  // slices', and one of those may have been stopped short, so the file can
  // rightly end before a later slice that was handed out and sent nothing.
  const auto written = [](const CFileSlice& slice) -> int64_t {
    const int64_t length = slice.GetTransferEndOffset() - slice.GetTransferStartOffset() + 1;
    const int64_t counted = std::clamp<int64_t>(slice.GetTotalTransferBytes(), 0, std::max<int64_t>(length, 0));
    return counted > 0 ? slice.GetTransferStartOffset() + counted : 0;
  };
  int64_t length = 0;
  file->WithFileSlicesLocked([&](const auto& slices) {
    for (const auto& entry : slices) length = std::max(length, written(*entry.second));
  });
  const int64_t fileSize = file->GetFileSize();
  const int64_t sliceSize = file->GetSliceSize();
  if (file->IsTempSize() || sliceSize <= 0) return length;
  for (int64_t start = 0; start < fileSize;) {
    boost::shared_ptr<CFileSlice> slice = file->FindFileSlice(start);
    if (!slice) {
      slice = job->AskSaveFile(file, static_cast<uint64_t>(start));
      if (slice && (slice->GetTransferStartOffset() != start || slice->GetTransferEndOffset() < start)) slice.reset();
      if (slice) length = std::max(length, written(*slice));
    }
    start = slice ? slice->GetTransferEndOffset() + 1 : start + sliceSize;
  }
  return length;
}

void CDownloadScheduleThread::ScheduleSlice(const boost::shared_ptr<CDownloadFileInfo>& file) {
  const int64_t fileSize = file->GetFileSize();
  const bool sized = !file->IsTempSize() && fileSize != 0 && !file->IsFolder();
  if (const boost::shared_ptr<CFileSlice> existing = file->GetNextFileSlice()) {
    ScheduleExistingSlice(file, existing, sized ? fileSize : -1);
    return;
  }
  for (;;) {
    const int64_t start = file->GetNextSliceOffset();
    const int64_t sliceSize = file->GetSliceSize();
    int64_t end = sliceSize > 0 ? start + sliceSize - 1 : 0;
    if (sized && start >= fileSize) {
      EndSlicing(*file);
      return;
    }
    if (sized) end = std::min(end, fileSize - 1);
    const boost::shared_ptr<CFileSlice> slice = StoredOrNewSlice(file, start, end);
    file->AddFileSlice(slice);
    if (slice->IsTransferCompleted()) continue;
    // A resumed slice of an encrypted file whose cipher bytes are all in
    // the partial file only waits for decryption.
    if (HandToDecryption(file, slice)) continue;
    HandOut(file, slice, start, end);
    return;
  }
}

void CDownloadScheduleThread::ScheduleExistingSlice(const boost::shared_ptr<CDownloadFileInfo>& file,
                                                    const boost::shared_ptr<CFileSlice>& existing,
                                                    int64_t sizedFileSize) {
  const bool sized = sizedFileSize >= 0;
  const int64_t start = existing->GetTransferStartOffset();
  int64_t end = existing->GetTransferEndOffset();
  if (sized && start >= sizedFileSize) {
    EndSlicing(*file);
    return;
  }
  if (sized && end >= sizedFileSize - 1) end = sizedFileSize - 1;
  const int64_t total = existing->GetTotalTransferBytes();
  if (start + total > end) {
    // Counted past its end by an earlier attempt: it is fetched whole again.
    existing->SubtractTransferBytes(total);
    existing->SubtractTotalTransferBytes(total);
    job->SubtractTransferredBytes(static_cast<uint64_t>(std::max<int64_t>(total, 0)));
    existing->SetTransferBytes(0);
    existing->SetTotalTransferBytes(0);
  }
  if (HandToDecryption(file, existing)) {
    PushNextRequest(std::string());
    return;
  }
  HandOut(file, existing, start, end);
}

void CDownloadScheduleThread::EndSlicing(CDownloadFileInfo& file) {
  PushNextRequest(std::string());
  file.SetAllSlicesCreated(true);
}

boost::shared_ptr<CFileSlice> CDownloadScheduleThread::StoredOrNewSlice(const boost::shared_ptr<CDownloadFileInfo>& file,
                                                                       int64_t start, int64_t& end) {
  if (!file->IsNeedNewTransfer()) {
    boost::shared_ptr<CFileSlice> slice = job->AskSaveFile(file, static_cast<uint64_t>(start));
    // A stored slice must begin here and not end before it begins.
    if (slice && (slice->GetTransferStartOffset() != start || slice->GetTransferEndOffset() < start)) slice.reset();
    if (slice) {
      end = slice->GetTransferEndOffset();
      if (file->GetSliceSize() == 0 && start == 0) file->SetSliceSize(end + 1);
      const auto held = static_cast<uint64_t>(std::max<int64_t>(slice->GetTransferBytes(), 0));
      job->AddCompletedBytes(held);
      job->AddTransferredBytes(held);
      return slice;
    }
  }
  boost::shared_ptr<CFileSlice> slice;
  if (file->IsCrypt()) {
    auto decrypting = boost::make_shared<CDecryptFileSlice>();
    const auto* decryptFile = dynamic_cast<const CDecryptFileInfo*>(file.get());
    if (start == 0 && decryptFile) decrypting->SetCurrent(decryptFile->GetIv());
    slice = decrypting;
  } else {
    slice = boost::make_shared<CDownloadFileSlice>();
  }
  slice->SetTransferStartOffset(start);
  slice->SetTransferEndOffset(end);
  return slice;
}

bool CDownloadScheduleThread::HandToDecryption(const boost::shared_ptr<CDownloadFileInfo>& file,
                                               const boost::shared_ptr<CFileSlice>& slice) {
  const auto decrypting = boost::dynamic_pointer_cast<CDecryptFileSlice>(slice);
  if (!file->IsCrypt() || !decrypting || !decrypting->IsReadyDecrypt()) return false;
  pipelineJob->PushDecryptBuffer(file);
  return true;
}

void CDownloadScheduleThread::HandOut(const boost::shared_ptr<CDownloadFileInfo>& file,
                                      const boost::shared_ptr<CFileSlice>& slice, int64_t start, int64_t end) {
  auto item = boost::make_shared<CTransferItem>();
  item->SetUniqueId(file->GetUniqueId());
  item->SetStartOffset(start);
  item->SetEndOffset(end);
  item->SetFileInfo(file);
  item->SetFileSlice(slice);
  slice->SetAssigned(true);
  file->SetAllSlicesCreated(file->IsFileSliceListComplete());
  job->NotifySliceTransferred(file, slice);
  transferItemQueue->Push(item);
  job->IncreaseScheduledSliceCount();
}

TransferErrorInfo CDownloadScheduleThread::FileAccessError(const boost::shared_ptr<CDownloadFileInfo>& file,
                                                           int32_t code, const std::wstring& step,
                                                           const std::wstring& path) const {
  return MakeFileAccessError(*options, *file, code, step, path);
}

void CDownloadScheduleThread::HandleRefusedTarget(const boost::shared_ptr<CDownloadFileInfo>& file,
                                                  TransferErrorInfo refusal) {
  TransferErrorInfo error = FileAccessError(file, refusal.code != 0 ? refusal.code : 20001,
                                            refusal.step.empty() ? std::wstring(ERROR_STEP_DOWNLOAD_PATH)
                                                                 : refusal.step,
                                            file->GetFileName());
  if (!refusal.detail.empty()) error.SetDetail(refusal.detail);
  Log([&] { return L"DownloadPath\t" + file->GetFileName() + L"\trefused\r\n"; });
  HandleFileAccessFailure(file, error);
}

void CDownloadScheduleThread::ApplyPassRule(const boost::shared_ptr<CDownloadFileInfo>& file,
                                            const TransferErrorInfo& error) {
  PassFileIfAsked(*job, file, error, [&] {
    pipelineJob->ReleaseOpenFile(file);
    pipelineJob->RemoveEmptyLeftovers(file);
  });
}

void CDownloadScheduleThread::HandleStartFailure(const boost::shared_ptr<CDownloadFileInfo>& file,
                                                 TransferErrorInfo& error) {
  if (job->NotifyFileError(file, {}, error)) {
    PushFollowUpRequest(file);
    ApplyPassRule(file, error);
  } else {
    job->SetErrorInfo(error);
  }
  job->NotifyFileStatus(file);
  file->SetScheduling(false);
}

void CDownloadScheduleThread::HandleFileAccessFailure(const boost::shared_ptr<CDownloadFileInfo>& file,
                                                      TransferErrorInfo& error) {
  if (job->NotifyFileError(file, {}, error)) {
    ApplyPassRule(file, error);
    PushFollowUpRequest(file);
  } else {
    job->SetErrorInfo(error);
  }
  job->NotifyFileStatus(file);
  file->SetScheduling(false);
}

void CDownloadScheduleThread::HandleFileInfoFailure(const boost::shared_ptr<CDownloadFileInfo>& file,
                                                    TransferErrorInfo& error) {
  if (!job->IsCancel()) {
    if (job->NotifyFileError(file, {}, error))
      PushFollowUpRequest(file);
    else
      job->SetErrorInfo(error);
    job->NotifyFileStatus(file);
  }
  file->SetScheduling(false);
}

bool CDownloadScheduleThread::SendDownloadFileInfo(const boost::shared_ptr<CDownloadFileInfo>& file,
                                                   TransferErrorInfo& error) {
  CVeloCURL client(options->browserInfo, options->connectTimeoutSecond, options->socketTimeoutSecond,
                   options->useProxy, options->proxyUserID, options->proxyPassword, true);
  client.proxyUrlProvider = job->GetProxyLookup();
  // A silent relay must not hold the schedule worker past the job's stop.
  client.stopRequested = [this] { return job->IsCancel() || job->IsError(); };
  PrepareFileInfoRequest(client, file);

  const std::wstring filePath = file->GetFilePath();
  Log([&] {
    return L"SendDownloadFileInfo\t" + client.GetUrl() + L"\t" + filePath + L"\t" + std::to_wstring(SizeOf(*file)) +
           L"\r\n";
  });
  CResponseData response(options->charset, options->isEncryptMetaData, options->fileKey, options->fileIv);
  response.maxBufferedBody = TransferRequestPlan::kMaxTaggedAnswerBytes;  // the body is not read
  client.SetHeaderData(&response);
  client.SetWriteCallback(&response, &WriteBodyToText);
  const int result =
      client.SendRequest(options->isEncryptMetaData, options->fileKey, options->fileIv, nullptr, nullptr);
  error.SetFileName(file->GetFileName());
  error.SetTextA(file->GetUniqueId());
  error.SetExtra(filePath);
  error.SetStep(L"sendDownloadFileInfo");
  if (result != CURLE_OK) {
    FillFileInfoSendFailure(client, result, error);
    return false;
  }
  if (!KeepFileInfoAnswer(client, response, filePath, error)) return false;
  file->SetDownloadFileInfoSent(true);
  return true;
}

void CDownloadScheduleThread::PrepareFileInfoRequest(CVeloCURL& client,
                                                     const boost::shared_ptr<CDownloadFileInfo>& file) {
  client.Reset();
  const std::wstring viaUrl = file->GetViaUrl();
  const std::wstring url = viaUrl.empty() ? file->GetUrl(0) : viaUrl;
  const uint64_t fileSize = SizeOf(*file);
  // The relay or file URL read as the slice fetches read it.
  PrepareFileRequest(client, *options, url, fileSize);

  client.AddFormField(false, L"_action", L"downloadFileInfo");
  client.AddFormField(false, L"_fileName", file->GetFileName());
  client.AddFormField(false, L"_fileSize", std::to_wstring(fileSize));
  client.AddFormField(false, L"_filePath", file->GetFilePath());
  client.AddFormFieldA(L"_transferId", options->transferId, false);
  client.AddFormField(false, L"_isFolder", file->IsFolder() ? L"1" : L"0");
  if (!viaUrl.empty())
    client.AddFormField(false, L"_destination", file->GetUrl(0));
  else
    client.AddFormField(false, L"_resumeInfo", file->GetResumeInfoJson(Utf8ToWide(options->transferId)));
  client.AddFormFields(options->GetPostDataMap(), false);
  for (const auto& [name, value] : file->GetPostData()) client.AddFormField(false, name, value);
}

void CDownloadScheduleThread::FillFileInfoSendFailure(CVeloCURL& client, int result, TransferErrorInfo& error) {
  const std::wstring text = GetCurlErrorText(result);
  Log([&] {
    return L"SendDownloadFileInfo\t" + client.GetUrl() + L"\t" + text + L"\tSendDownloadFileInfo Failed\r\n";
  });
  error.SetType(L"Curl");
  error.SetTitle(job->GetMessageText(L"ID_ERRTITLE_HTTP_CONNECT_INFO_FAIL"));
  error.SetCode(result);
  error.SetMessage(text);
  error.SetDetail(text);
  error.SetUrl(client.GetUrl());
}

bool CDownloadScheduleThread::KeepFileInfoAnswer(CVeloCURL& client, const CResponseData& response,
                                                 const std::wstring& filePath, TransferErrorInfo& error) {
  const std::wstring body =
      RedactAnswerText(response.IsStatusOk() ? response.GetBody() : Utf8ToWide(response.bodyText));
  job->GetJobLog().Http([&] {
    return L"SendDownloadFileInfo\r\n\r\n" + client.GetRequestText() + L"\r\n" + response.GetHeaderText() + body;
  });
  if (response.IsStatusOk()) return true;
  Log([&] {
    return (boost::wformat(L"SendDownloadFileInfo\t%ls\t%ls\t HttpStatusCode : %dHttp error\r\n") % client.GetUrl() %
            filePath % response.GetStatusCode())
        .str();
  });
  error.SetType(L"DownloadFileInfo");
  error.SetTitle(job->GetMessageText(L"ID_ERRTITLE_FILE_DOWNLOAD_FAIL"));
  error.SetCode(response.GetStatusCode());
  error.SetMessage(body);
  error.SetDetail(body);
  error.SetUrl(client.GetUrl());
  return false;
}
