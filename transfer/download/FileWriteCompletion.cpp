// The file writer's completion of a file whose slices are all written: the
// server's check of the whole file when asked, the folder of a folder
// entry, the move of the partial file to its final name, the notices, and
// what a failure on the way means for the file. An encrypted file has its
// own form: no server check and no folder, but the cut to its decrypted
// size before the move.
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/thread/locks.hpp>
#include <filesystem>
#include <system_error>

#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "common/SystemFileHelper.h"
#include "transfer/download/DownloadFileErrors.h"
#include "transfer/download/DownloadJobContext.h"
#include "transfer/download/FileWriteThread.h"
#include "transfer/job/NamedMutexManager.h"
#include "transfer/model/DecryptFileInfo.h"
#include "transfer/model/DownloadFileInfo.h"

namespace fs = std::filesystem;

bool CFileWriteThread::CompleteFile(const boost::shared_ptr<CDownloadFileInfo>& file, bool provisional) {
  TransferErrorInfo error = RetryOnlyError();
  if (options->IsDownloadIntegrityFile() && options->GetDownloadType() == "stream" && !SendFileIntegrity(file)) {
    HandleCompletionFailure(file, error);
    return false;
  }
  const std::wstring finalPath = file->GetDownloadFullPath();
  if (file->IsFolder()) {
    bool made = !finalPath.empty();
    const fs::path folder(WideToUtf8(finalPath));
    std::error_code ec;
    if (made && !fs::is_directory(folder, ec)) {
      made = CreateFoldersForUser(folder.string(), ec);
    }
    if (!made) {
      HandleFolderFailure(file, finalPath);
      return false;
    }
  } else if (!options->IsDisableClientIO()) {
    const std::wstring partialPath = file->GetVelotraFilePath();
    if (!provisional && !CutToAnnouncedSize(file, partialPath)) {
      job.ReleaseOpenFile(file);
      HandleRenameFailure(file, partialPath, finalPath);
      return false;
    }
    job.ReleaseOpenFile(file);
    if (!RenameToTarget(file, finalPath)) {
      HandleRenameFailure(file, partialPath, finalPath);
      return false;
    }
  }
  if (!job.SendCompleteDownloadFile(file, error)) {
    HandleCompletionFailure(file, error);
    return false;
  }
  if (options->IsViaTransfer()) SendDownloadFileCompleted(file);
  const auto started = file->GetStartTime();
  if (!started.is_not_a_date_time())
    file->SetTotalTransferTime(boost::posix_time::microsec_clock::universal_time() - started);

  ReportFileCompleted(file);
  if (!provisional)
    Log([&] { return L"FileWrite\t" + finalPath + L"\t" + file->GetFileName() + L"\tDownload Completed\r\n"; });
  return true;
}

bool CFileWriteThread::CutToAnnouncedSize(const boost::shared_ptr<CDownloadFileInfo>& file,
                                          const std::wstring& partialPath) {
  // The final file has exactly the announced size. Bytes past it (the
  // writer lengthens the file a slice ahead, and a partial file taken over
  // may be longer) are cut off; a file shorter than it misses bytes and
  // fails.
  const auto size = static_cast<int64_t>(file->GetFileSize());
  std::error_code ec;
  const auto held = fs::file_size(fs::path(WideToUtf8(partialPath)), ec);
  if (ec || static_cast<int64_t>(held) < size) {
    Log([&] {
      return L"FileWrite\t" + partialPath + L"\tholds " + (ec ? std::wstring(L"no") : std::to_wstring(held)) + L" of " +
             std::to_wstring(size) + L" bytes\terror\r\n";
    });
    return false;
  }
  return file->WithWriteFile([&](CVeloLogFile& writeFile) {
    if (!writeFile.IsOpen() || !writeFile.Truncate(size)) return false;
    file->SetWriteOffset(size);
    return true;
  });
}

void CFileWriteThread::ReportFileCompleted(const boost::shared_ptr<CDownloadFileInfo>& file) {
  file->SetTransferCompleted(true);
  job.NotifyFileStatus(file);
  job.NotifyFileProgress(file);
  job.MoveToCompletedFiles(Utf8ToWide(file->GetUniqueId()));
  job.NotifyFileComplete(file);
  job.ForgetFinishedFile(file);
  job.PostTransferCompletedItem(true);
}

bool CFileWriteThread::CompleteDecryptedFile(const boost::shared_ptr<CDecryptFileInfo>& file) {
  const std::wstring partialPath = file->GetVelotraFilePath();
  const std::wstring finalPath = file->GetDownloadFullPath();
  const std::wstring failure = file->GetDecryptFailure();
  if (!failure.empty()) {
    // What was written is not the file (a wrong key, a cut or damaged
    // cipher text): it never gets the final name, and the partial file is
    // of no use to a later resume either.
    job.ReleaseOpenFile(file);
    if (!partialPath.empty()) {
      std::error_code ignored;
      fs::remove(fs::path(WideToUtf8(partialPath)), ignored);
    }
    Log([&] { return L"FileWrite DecryptFile\t" + finalPath + L"\t" + failure + L"\terror\r\n"; });
    TransferErrorInfo error = MakeDecryptError(*options, *file, L"DecryptFile", failure);
    HandleCompletionFailure(file, error);
    return false;
  }
  TransferErrorInfo error = RetryOnlyError();
  if (!job.SendCompleteDownloadFile(file, error)) {
    HandleCompletionFailure(file, error);
    return false;
  }
  // The padding and whatever lies past the plain bytes are cut off before
  // the file gets its name; a file that cannot be cut is not moved.
  const auto size = static_cast<int64_t>(file->GetDecryptSize());
  const bool cut = file->WithWriteFile([&](CVeloLogFile& writeFile) {
    if (!writeFile.IsOpen() || !writeFile.Truncate(size)) return false;
    file->SetWriteOffset(size);
    return true;
  });
  job.ReleaseOpenFile(file);
  if (!cut || !RenameToTarget(file, finalPath)) {
    HandleRenameFailure(file, partialPath, finalPath, L"DecryptFile rename");
    return false;
  }
  const auto started = file->GetStartTime();
  if (!started.is_not_a_date_time())
    file->SetTotalTransferTime(boost::posix_time::microsec_clock::universal_time() - started);
  if (options->IsViaTransfer()) SendDownloadFileCompleted(file);
  ReportFileCompleted(file);
  return true;
}

bool CFileWriteThread::RenameToTarget(const boost::shared_ptr<CDownloadFileInfo>& file, const std::wstring& finalPath) {
  const std::wstring partialPath = file->GetVelotraFilePath();
  if (partialPath.empty() || finalPath.empty()) return false;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(fs::path(WideToUtf8(partialPath)), ec)) || ec) return false;
  const boost::shared_ptr<CNamedMutexManager> entry = AcquireNamedMutex(finalPath);
  bool done = false;
  {
    boost::lock_guard<boost::mutex> pathLock(entry->GetMutex());
    // The move goes from the download folder down without following a link
    // and replaces a file already at the final name; across file systems it
    // copies through a temporary name beside the target.
    for (int attempt = 0; attempt < kRenameAttempts && !done; ++attempt) done = file->MoveVelotraFileToTarget();
  }
  ReleaseNamedMutex(finalPath);
  return done;
}

void CFileWriteThread::RestartFile(const boost::shared_ptr<CDownloadFileInfo>& file) {
  file->ResetDownload();
  // The partial file is made anew: it is lengthened again from its start.
  file->SetCreatedSliceSize(0);
  job.PushRecreateSliceRequest(file->GetUniqueId());
}

void CFileWriteThread::HandleFolderFailure(const boost::shared_ptr<CDownloadFileInfo>& file,
                                           const std::wstring& finalPath) {
  Log([&] { return L"FileWrite create_directories\t" + finalPath + L"error\r\n"; });
  TransferErrorInfo error = FileAccessError(file, 20002, L"create_directories", finalPath);
  if (!job.NotifyFileError(file, {}, error)) {
    job.SetErrorInfo(error);
    job.NotifyFileStatus(file);
    return;
  }
  if (ApplyPassRule(file, error)) {
    job.NotifyFileStatus(file);
    return;
  }
  RestartFile(file);
  job.NotifyFileStatus(file);
  job.NotifyFileProgress(file);
}

void CFileWriteThread::HandleRenameFailure(const boost::shared_ptr<CDownloadFileInfo>& file,
                                           const std::wstring& partialPath, const std::wstring& finalPath,
                                           const std::wstring& step) {
  if (!partialPath.empty()) {
    std::error_code ignored;
    fs::remove(fs::path(WideToUtf8(partialPath)), ignored);
  }
  Log([&] { return L"FileWrite rename\t" + finalPath + L"\terror\r\n"; });
  TransferErrorInfo error = FileAccessError(file, 20005, step, finalPath);
  if (job.NotifyFileError(file, {}, error)) {
    if (ApplyPassRule(file, error)) {
      job.NotifyFileStatus(file);
      return;
    }
    job.SubtractTransferredBytes(file->GetTransferBytes());
    RestartFile(file);
    job.NotifyFileStatus(file);
    job.NotifyFileProgress(file);
    return;
  }
  FailJobWithFile(file, error);
}

void CFileWriteThread::HandleCompletionFailure(const boost::shared_ptr<CDownloadFileInfo>& file,
                                               TransferErrorInfo& error) {
  if (job.NotifyFileError(file, {}, error)) {
    job.SubtractTransferredBytes(file->GetTransferBytes());
    if (!ApplyPassRule(file, error)) RestartFile(file);
    job.NotifyFileStatus(file);
    return;
  }
  FailJobWithFile(file, error);
}

void CFileWriteThread::FailJobWithFile(const boost::shared_ptr<CDownloadFileInfo>& file,
                                       const TransferErrorInfo& error) {
  job.SubtractTransferredBytes(file->GetTransferBytes());
  file->ResetDownload();
  job.NotifyFileStatus(file);
  job.NotifyFileProgress(file);
  job.SetErrorInfo(error);
}
