/*
 * Replaces the plain schedule's announcement and close requests by local work. AnnounceFile leads
 * to PrepareServerFileInfo, which sets the start time, server path and name and posts the file
 * notice; SendAttachFileCompleted leads to CompleteAttachFile, which reports the phase, marks the
 * file done and moves it to the completed files. The second step depends on the start time set by
 * the first.
 */
#include "ecm/KarmoECMUploadScheduleThread.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include "common/KarmoECMUploadInfo.h"
#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "ecm/EcmPaths.h"
#include "transfer/job/JobLog.h"
#include "transfer/model/UploadFileInfo.h"

CKarmoECMUploadScheduleThread::CKarmoECMUploadScheduleThread(CUploadJobContext* job,
                                                             boost::shared_ptr<CPropertyDataBase> options,
                                                             boost::shared_ptr<CFileInfoList> fileList,
                                                             CTransferItemQueue* transferItemQueue)
    : CUploadScheduleThread(job, std::move(options), std::move(fileList), transferItemQueue) {}

CKarmoECMUploadScheduleThread::~CKarmoECMUploadScheduleThread() { JoinWorkers(); }

void CKarmoECMUploadScheduleThread::GetSliceSize(const boost::shared_ptr<CTransferFileInfo>& fileInfo) {
  // A file of 5000 bytes gets slice size 5000 and is sent whole.
  fileInfo->SetSliceSize(fileInfo->GetFileSize());
}

bool CKarmoECMUploadScheduleThread::AnnounceFile(const boost::shared_ptr<CVeloCURL>& /*client*/,
                                                 const boost::shared_ptr<CUploadFileInfo>& file,
                                                 std::string& resumeInfo) {
  // Cleared so that no text left by the caller is taken for a resume state.
  resumeInfo.clear();
  return PrepareServerFileInfo(file);
}

bool CKarmoECMUploadScheduleThread::SendAttachFileCompleted(const boost::shared_ptr<CVeloCURL>& /*client*/,
                                                            const boost::shared_ptr<CUploadFileInfo>& fileInfo,
                                                            TransferErrorInfo& /*error*/, bool& retry) {
  // No request was sent, so there is nothing to try again.
  retry = false;
  return CompleteAttachFile(fileInfo);
}

bool CKarmoECMUploadScheduleThread::PrepareServerFileInfo(const boost::shared_ptr<CUploadFileInfo>& file) {
  const std::wstring fileName = file->GetFileName();
  // Universal time, as in CompleteAttachFile; the two are subtracted, so both must use the same
  // clock.
  file->SetStartTime(boost::posix_time::microsec_clock::universal_time());

  std::wstring folder = options->GetRootPath();
  // Drops one trailing slash before joining: "/docs/" becomes "/docs", and "/" becomes empty.
  if (!folder.empty() && folder.back() == L'/') folder.pop_back();
  folder = JoinServerPath(JoinServerPath(folder, options->GetSubDir()), file->GetFolderName());

  // The first file prepared in the job names every document of it, unless
  // the page gave a title.
  if (const auto ecm = options->GetKarmoECMUploadInfo()) ecm->SetDocTitle(fileName);

  // A new name already set wins; otherwise the file's own name is stored as the new one.
  std::wstring name = file->GetNewFileName();
  if (name.empty()) name = fileName;
  file->SetNewFileName(name);
  // Kept in the server's backslash form; the session sends it with slashes.
  file->SetServerFilePath(JoinServerPath(folder, name));

  const std::wstring host = options->GetServerHost();
  const std::wstring id = options->GetServerId();
  const std::wstring group = options->GetServerGroupId();
  // Posted last, when the file already carries its final name and server path.
  pipelineJob->PostFileNotice(file, host, id, group, L"", L"", true);
  return true;
}

bool CKarmoECMUploadScheduleThread::CompleteAttachFile(const boost::shared_ptr<CUploadFileInfo>& file) {
  JobLog().Basic([&] {
    return L"attachFileCompleted\t" + file->GetFilePath() + L"\t" + std::to_wstring(file->GetFileSize()) + L"\r\n";
  });
  // While the close runs it counts as a file being closed, so a session
  // that goes idle meanwhile reports the server's working phase.
  pipelineJob->IncreaseAttachCompletedCount();
  // Judged only when no transfer is active. With 300 of 300 bytes sent, phase 5 is reported; with
  // 200 of 300, phase 3, and that just when there is one session.
  if (pipelineJob->GetActiveTransferCount() <= 0) {
    if (pipelineJob->GetTransferredBytes() == pipelineJob->GetTotalBytes())
      pipelineJob->NotifyTransferPhase(5);
    else if (pipelineJob->GetSessionCount() == 1)
      pipelineJob->NotifyTransferPhase(3);
  }
  pipelineJob->DecreaseAttachCompletedCount();

  // Time and completed mark are set before the notices, so whoever is notified finds the final
  // values.
  file->SetTotalTransferTime(boost::posix_time::microsec_clock::universal_time() - file->GetStartTime());
  file->SetTransferCompleted(true);
  pipelineJob->NotifyFileStatus(file);
  pipelineJob->MoveToCompletedFiles(Utf8ToWide(file->GetUniqueId()));
  pipelineJob->NotifyFileComplete(file);
  // Posted after the file has moved to the completed files and its completion was reported.
  pipelineJob->PostTransferCompletedItem(true);
  return true;
}
