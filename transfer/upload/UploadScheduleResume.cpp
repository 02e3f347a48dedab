// The upload schedule's use of the server's resume record: the file's slice
// list is rebuilt from what the server holds, so only the rest is sent.
#include <boost/make_shared.hpp>

#include "common/PropertyDataBase.h"
#include "transfer/job/TransferManagerBaseThread.h"
#include "transfer/model/FileSlice.h"
#include "transfer/model/TransferFileInfo.h"
#include "transfer/model/UploadFileInfo.h"
#include "transfer/upload/UploadResumeRecord.h"
#include "transfer/upload/UploadScheduleThread.h"

namespace {

void AddRestoredSlice(CTransferFileInfo& file, const UploadResumeSlice& restored) {
  auto slice = boost::make_shared<CFileSlice>();
  slice->SetTransferStartOffset(restored.startOffset);
  slice->SetTransferEndOffset(restored.endOffset);
  if (!restored.eTag.empty()) {
    slice->SetETag(restored.eTag);
    // The close lists the parts from the file's part map: a part the server
    // already holds must be named there too, not only on its slice.
    if (auto* upload = dynamic_cast<CUploadFileInfo*>(&file)) upload->AddPartETag(restored.startOffset, restored.eTag);
  }
  slice->SetTransferCompleted(restored.completed);
  // An incomplete slice is sent again from its start, so the bytes the
  // server holds of it are not counted: they would be counted twice.
  const uint64_t counted = restored.completed ? restored.heldBytes : 0;
  slice->SetTotalTransferBytes(static_cast<int64_t>(counted));
  slice->SetTransferBytes(0);
  file.AddTransferBytes(counted);
  file.AddFileSlice(slice);
}

}  // namespace

void CUploadScheduleThread::ClearRestoredFile(const boost::shared_ptr<CTransferFileInfo>& file) {
  const uint64_t counted = file->GetTransferBytes();
  manager->SubtractTransferredBytes(counted);
  manager->SubtractCompletedBytes(counted);
  file->ClearFileSlices();
  file->SetTransferBytes(0);
}

bool CUploadScheduleThread::RestoreResumeInfo(const boost::shared_ptr<CTransferFileInfo>& file,
                                              const std::wstring& resumeText) {
  if (!file) return false;
  if (file->IsNeedNewTransfer()) {
    ClearRestoredFile(file);
    manager->NotifyFileProgress(file);
    return false;
  }
  bool usable = !resumeText.empty();
  if (usable && file->IsCrypt()) {
    // The server's slices cannot be continued: the cipher block each
    // following slice chains from is not part of the record, and guessing
    // it would corrupt the file. The file is sent whole again.
    Log(file->GetFilePath() + L"\tresume record not used for an encrypted file\r\n");
    usable = false;
  }
  if (usable) {
    UploadResumeIdentity identity;
    identity.transferId = options->GetTransferId();
    identity.fileName = file->GetFileName();
    identity.fileSize = file->GetFileSize();
    identity.sliceSize = file->GetSliceSize();
    const UploadResumeRecord record = ReadUploadResumeRecord(resumeText, identity);
    if (record.form == UploadResumeRecord::Form::kBroken) {
      Log(file->GetFilePath() + L"\tresume record is not readable\r\n");
      return false;
    }
    if (record.form == UploadResumeRecord::Form::kParts || record.form == UploadResumeRecord::Form::kObject) {
      ClearRestoredFile(file);
      if (record.form == UploadResumeRecord::Form::kParts) manager->NotifyFileProgress(file);
      for (const UploadResumeSlice& slice : record.slices) AddRestoredSlice(*file, slice);
      // The cutting looks again for the gaps and unfinished slices.
      file->SetRescanSlices(true);
      file->SetFillHoles(true);
      manager->AddTransferredBytes(file->GetTransferBytes());
      manager->AddCompletedBytes(file->GetTransferBytes());
      return true;
    }
  }
  // No record for this file: a relay continues with what the file holds.
  if (options->GetDuplicationFile() == DUPLICATION_RELAY) {
    manager->AddTransferredBytes(file->GetTransferBytes());
    manager->AddCompletedBytes(file->GetTransferBytes());
    return true;
  }
  return false;
}
