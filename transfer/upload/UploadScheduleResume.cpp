// The upload schedule's use of the server's resume record: the file's slice
// list is rebuilt from what the server holds, so only the rest is sent.
#include <algorithm>
#include <cstring>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>

#include "common/PathHelper.h"
#include "common/PropertyDataBase.h"
#include "transfer/job/JobLog.h"
#include "transfer/model/EncryptFileInfo.h"
#include "transfer/model/FileSlice.h"
#include "transfer/model/TransferFileInfo.h"
#include "transfer/model/UploadFileInfo.h"
#include "transfer/upload/UploadFileEncryption.h"
#include "transfer/upload/UploadResumeRecord.h"
#include "transfer/upload/UploadScheduleThread.h"

namespace {

// Adds a slice the server holds to the file, counted by counted bytes; the
// slice is made from the record unless one is given.
void AddRestoredSlice(CTransferFileInfo& file, const UploadResumeSlice& restored,
                      boost::shared_ptr<CFileSlice> slice = {}, uint64_t counted = 0) {
  if (!slice) {
    slice = boost::make_shared<CFileSlice>();
    slice->SetTransferStartOffset(restored.startOffset);
    slice->SetTransferEndOffset(restored.endOffset);
    // An incomplete slice is sent again from its start, so the bytes the
    // server holds of it are not counted: they would be counted twice.
    counted = restored.completed ? restored.heldBytes : 0;
  }
  if (!restored.eTag.empty()) {
    slice->SetETag(restored.eTag);
    // The close lists the parts from the file's part map: a part the server
    // already holds must be named there too, not only on its slice.
    if (auto* upload = dynamic_cast<CUploadFileInfo*>(&file)) upload->AddPartETag(restored.startOffset, restored.eTag);
  }
  slice->SetTransferCompleted(restored.completed);
  slice->SetTotalTransferBytes(static_cast<int64_t>(counted));
  slice->SetTransferBytes(0);
  file.AddTransferBytes(counted);
  file.AddFileSlice(slice);
}

// A complete slice of an encrypted file that the server holds and that
// this machine stored when it sent it: the stored slice, with its blocks.
struct KeptSlice {
  const UploadResumeSlice* restored;
  boost::shared_ptr<CEncryptFileSlice> stored;
};

// The slices of the server's record that an encrypted file can go on from.
// The record has no cipher blocks; the slice rows stored when the slices
// were sent have them. A complete slice is kept when its row is complete
// and covers the same plain range on the file's slice grid; every other
// slice is sent again, chained from the last block of the one before it.
// The file's last slice is always sent again: the record counts bytes up to
// the plain end, and the padding after it may be missing. False when the
// kept rows contradict each other or the file (another IV, another key,
// other bytes) or the file's first slice is not among them: the file is
// then sent whole.
bool KeepEncryptedSlices(CJobContext& job, const CPropertyDataBase& options,
                         const boost::shared_ptr<CEncryptFileInfo>& file, const UploadResumeRecord& record,
                         std::vector<KeptSlice>& kept) {
  const int64_t fileSize = file->GetFileSize();
  const int64_t sliceSize = file->GetSliceSize();
  if (fileSize <= 0 || sliceSize <= 0) return false;
  for (const UploadResumeSlice& restored : record.slices) {
    if (!restored.completed || restored.startOffset % sliceSize != 0 || restored.endOffset >= fileSize - 1) continue;
    const auto stored = boost::dynamic_pointer_cast<CEncryptFileSlice>(
        job.AskSaveFile(file, static_cast<uint64_t>(restored.startOffset)));
    if (!stored || !stored->IsTransferCompleted() || stored->GetTransferStartOffset() != restored.startOffset ||
        stored->GetStartOffset() != restored.startOffset || stored->GetEndOffset() != restored.endOffset ||
        stored->GetTransferEndOffset() != restored.endOffset)
      continue;
    kept.push_back({&restored, stored});
  }
  if (kept.empty()) return false;
  std::sort(kept.begin(), kept.end(), [](const KeptSlice& a, const KeptSlice& b) {
    return a.restored->startOffset < b.restored->startOffset;
  });
  // Nothing cuts a slice before the first one: without the file's first
  // slice kept, the bytes before the first kept one would never be sent.
  if (kept.front().restored->startOffset != 0) return false;
  CipherBlock iv{};
  std::memcpy(iv.data(), file->GetIv(), iv.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    const CEncryptFileSlice& slice = *kept[i].stored;
    if (slice.GetTransferStartOffset() == 0 && slice.GetBeginning() != iv) return false;
    if (i > 0 && kept[i - 1].stored->GetTransferEndOffset() + 1 == slice.GetTransferStartOffset() &&
        kept[i - 1].stored->GetLast() != slice.GetBeginning())
      return false;
  }
  // The last kept slice is made again from its row's beginning: its last
  // block must come out as stored, or the key or the bytes are not those
  // the server's copy was made with.
  EncryptContext context;
  context.folder = JoinPathW(options.GetResumeInfoPath(), L"encrypt");
  std::memcpy(context.key, file->GetKey(), sizeof context.key);
  return EncryptedSliceMatchesSource(context, file, *kept.back().stored);
}

}  // namespace

void CUploadScheduleThread::ClearRestoredFile(const boost::shared_ptr<CTransferFileInfo>& file) {
  const uint64_t counted = file->GetTransferBytes();
  job->SubtractTransferredBytes(counted);
  job->SubtractCompletedBytes(counted);
  file->ClearFileSlices();
  file->SetTransferBytes(0);
}

bool CUploadScheduleThread::RestoreResumeInfo(const boost::shared_ptr<CTransferFileInfo>& file,
                                              std::string resumeText) {
  if (!file) return false;
  if (file->IsNeedNewTransfer()) {
    ClearRestoredFile(file);
    job->NotifyFileProgress(file);
    return false;
  }
  if (!resumeText.empty()) {
    UploadResumeIdentity identity;
    identity.transferId = options->GetTransferId();
    identity.fileName = file->GetFileName();
    identity.fileSize = file->GetFileSize();
    identity.sliceSize = file->GetSliceSize();
    const UploadResumeRecord record = ReadUploadResumeRecord(std::move(resumeText), identity);
    if (record.form == UploadResumeRecord::Form::kBroken) {
      JobLog().Basic([&] { return file->GetFilePath() + L"\tresume record is not readable\r\n"; });
      return false;
    }
    if (record.form == UploadResumeRecord::Form::kParts || record.form == UploadResumeRecord::Form::kObject) {
      if (file->IsCrypt()) {
        // The stored slices are read before the file is cleared: a cleared
        // file's progress notice may have its stored slices removed.
        std::vector<KeptSlice> kept;
        const auto encrypted = boost::dynamic_pointer_cast<CEncryptFileInfo>(file);
        if (!encrypted || !KeepEncryptedSlices(*job, *options, encrypted, record, kept)) {
          // Continuing without the right cipher blocks would corrupt the
          // file on the server: it is sent whole again.
          JobLog().Basic([&] {
            return file->GetFilePath() +
                   L"\tresume record not used for an encrypted file: its stored slices do not match\r\n";
          });
          ClearRestoredFile(file);
          job->NotifyFileProgress(file);
          return false;
        }
        ClearRestoredFile(file);
        for (const KeptSlice& slice : kept) {
          // Counted by the bytes it put on the wire, padding included.
          const int64_t sent = slice.stored->GetTransferEndOffset() - slice.stored->GetTransferStartOffset() + 1;
          slice.stored->SetTransferBytes(0);
          slice.stored->SetAssigned(false);
          AddRestoredSlice(*file, *slice.restored, slice.stored, static_cast<uint64_t>(sent));
        }
      } else {
        ClearRestoredFile(file);
        if (record.form == UploadResumeRecord::Form::kParts) job->NotifyFileProgress(file);
        for (const UploadResumeSlice& slice : record.slices) AddRestoredSlice(*file, slice);
      }
      // The cutting looks again for the gaps and unfinished slices.
      file->SetRescanSlices(true);
      file->SetFillHoles(true);
      job->AddTransferredBytes(file->GetTransferBytes());
      job->AddCompletedBytes(file->GetTransferBytes());
      return true;
    }
  }
  // No record for this file: a relay continues with what the file holds.
  if (options->GetDuplicationFile() == DUPLICATION_RELAY) {
    job->AddTransferredBytes(file->GetTransferBytes());
    job->AddCompletedBytes(file->GetTransferBytes());
    return true;
  }
  return false;
}
