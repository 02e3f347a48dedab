// The upload schedule's encrypted files: each slice is encrypted into a
// temporary file under "encrypt" in the resume folder just before it is
// handed to a session, which sends that file's bytes.
#include <cstring>

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>

#include "common/PathHelper.h"
#include "common/PropertyDataBase.h"
#include "transfer/job/JobLog.h"
#include "transfer/model/EncryptFileInfo.h"
#include "transfer/model/FileSlice.h"
#include "transfer/model/TransferItem.h"
#include "transfer/upload/UploadFileEncryption.h"
#include "transfer/upload/UploadScheduleThread.h"

boost::shared_ptr<CTransferItem> CUploadScheduleThread::ScheduleEncryptedFile(
    const boost::shared_ptr<CUploadFileInfo>& file, boost::shared_ptr<CFileSlice>& slice, bool& lastSlice,
    bool& openFailed) {
  const auto encrypted = boost::dynamic_pointer_cast<CEncryptFileInfo>(file);
  if (!encrypted) {
    JobLog().Basic([&] { return file->GetFilePath() + L"\tencrypt failed\r\n"; });
    openFailed = true;
    return {};
  }
  // Nothing flows yet: the page shows the encryption phase.
  if (job->GetActiveTransferCount() < 1) job->NotifyTransferPhase(0);
  EncryptContext context;
  context.folder = JoinPathW(options->GetResumeInfoPath(), L"encrypt");
  std::memcpy(context.key, encrypted->GetKey(), sizeof context.key);
  bool rebuilt = false;
  EncryptSliceOutcome outcome = EncryptSliceOutcome::kFailed;
  const boost::shared_ptr<CEncryptFileSlice> made =
      CreateEncryptedFileSlices(context, encrypted, lastSlice, rebuilt, outcome);
  if (outcome == EncryptSliceOutcome::kFailed) {
    // No slice rather than a short or mis-chained one.
    JobLog().Basic([&] { return file->GetFilePath() + L"\tencrypt failed\r\n"; });
    openFailed = true;
    return {};
  }
  if (!made) return {};
  if (rebuilt) TakeBackSentBytes(*file, *made);
  slice = made;
  return CreateEncryptTransferItem(file, slice, openFailed);
}

void CUploadScheduleThread::TakeBackSentBytes(CTransferFileInfo& file, CFileSlice& slice) {
  const int64_t sent = slice.GetTransferBytes();
  if (sent <= 0) return;
  file.SubtractTransferBytes(static_cast<uint64_t>(sent));
  slice.SubtractTotalTransferBytes(sent);
  job->SubtractTransferredBytes(static_cast<uint64_t>(sent));
  job->SubtractCompletedBytes(static_cast<uint64_t>(sent));
  slice.SetTransferBytes(0);
}

boost::shared_ptr<CEncryptTransferItem> CUploadScheduleThread::CreateEncryptTransferItem(
    const boost::shared_ptr<CUploadFileInfo>& file, const boost::shared_ptr<CFileSlice>& slice, bool& openFailed) {
  const auto encryptSlice = boost::dynamic_pointer_cast<CEncryptFileSlice>(slice);
  if (!encryptSlice) {
    openFailed = true;
    return {};
  }
  auto item = boost::make_shared<CEncryptTransferItem>();
  FillSliceItem(*item, file, slice);
  if (file->IsFolder()) return item;
  // An empty file has no encrypted data: its (empty) source is sent, read
  // with its reader's rights; the encrypted data is the service's own file.
  const bool source = file->GetFileSize() == 0;
  const std::wstring dataPath = source ? file->GetFilePath() : encryptSlice->GetEncryptFilePath();
  const velo::platform::FileAccount reader =
      source ? file->GetSourceAccount() : velo::platform::FileAccount::Service();
  if (!options->IsDisableClientIO() && !item->OpenFile(dataPath, reader)) {
    FailOnShortage(*file, item->GetOpenError());
    openFailed = true;
    return {};
  }
  item->tempFilePath = encryptSlice->GetEncryptFilePath();
  item->ownsTempFile = true;
  item->encryptStartOffset = encryptSlice->GetTransferStartOffset();
  item->encryptEndOffset = encryptSlice->GetTransferEndOffset();
  item->beginning = encryptSlice->GetBeginning();
  item->last = encryptSlice->GetLast();
  return item;
}
