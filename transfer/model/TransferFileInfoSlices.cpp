// The slice-list rules of the transfer file record: which slice goes out
// next, where the next slice starts, when the list covers the file, when
// the file is done, joining completed neighbours and the resets.
#include <algorithm>

#include "transfer/model/TransferFileInfo.h"
#include "transfer/model/RecordValue.h"

namespace {

using namespace record_value;

}  // namespace

void CTransferFileInfo::AddFileSlice(boost::shared_ptr<CFileSlice> slice) {
  if (!slice) return;
  {
    WriteLock guard(fileSliceListLock);
    fileSlices.emplace(slice->GetTransferStartOffset(), std::move(slice));
  }
  MergeCompletedFileSlices();
}

bool CTransferFileInfo::IsFileSliceListComplete() {
  // sliceSize before the slice list: the order ResetTransfer takes them in.
  ReadLock sizeGuard(sliceSizeLock);
  ReadLock listGuard(fileSliceListLock);
  const int64_t fileSize = GetFileSize();
  const bool crypt = IsCrypt();
  bool complete = fileSize == 0 || IsFolder();
  bool first = true;
  int64_t previousEnd = 0;
  for (const auto& [start, slice] : fileSlices) {
    if (!first && start != previousEnd + 1) break;
    if (!slice->IsAssigned() && !slice->IsTransferCompleted()) break;
    int64_t end = slice->GetTransferEndOffset();
    if (crypt) {
      // The encrypted slice's own end leaves out the padding that the last
      // slice's transfer range grows by.
      if (auto encrypted = boost::dynamic_pointer_cast<CEncryptFileSlice>(slice)) end = encrypted->GetEndOffset();
    }
    if (end + 1 == fileSize) complete = true;
    previousEnd = slice->GetTransferEndOffset();
    first = false;
  }
  return complete;
}

void CTransferFileInfo::ClearFileSlices() {
  // Declared first so that the slices die after the locks are released.
  FileSliceMap dropped;
  // transferBytes before the slice list: the order ResetTransfer takes them in.
  WriteLock bytesGuard(transferBytesLock);
  WriteLock listGuard(fileSliceListLock);
  for (const auto& [start, slice] : fileSlices) {
    const int64_t counted = std::max<int64_t>(slice->GetTotalTransferBytes(), 0);
    transferBytes = static_cast<uint64_t>(counted) > transferBytes ? 0 : transferBytes - counted;
    slice->SetTotalTransferBytes(0);
    slice->SetTransferBytes(0);
    slice->SetTransferCompleted(false);
    slice->SetAssigned(false);
    slice->SetReceiving(false);
  }
  dropped.swap(fileSlices);
}

void CTransferFileInfo::ResetIncompleteFileSlices() {
  WriteLock listGuard(fileSliceListLock);
  {
    WriteLock rescanGuard(rescanSlicesLock);
    rescanSlices = true;
  }
  {
    WriteLock fillGuard(fillHolesLock);
    fillHoles = true;
  }
  for (const auto& [start, slice] : fileSlices) {
    if (slice->IsTransferCompleted()) continue;
    slice->SetReceiving(false);
    slice->SetAssigned(false);
  }
}

int64_t CTransferFileInfo::GetEffectiveSliceSize() const {
  {
    ReadLock guard(sliceSizeLock);
    if (sliceSize > 0) return sliceSize;
  }
  WriteLock guard(fileSliceListLock);
  for (const auto& [start, slice] : fileSlices) {
    if (!slice->isCombined) return slice->GetTransferEndOffset() - start + 1;
  }
  return 0;
}

boost::shared_ptr<CFileSlice> CTransferFileInfo::FindFileSlice(int64_t offset) const {
  ReadLock guard(fileSliceListLock);
  const auto it = fileSlices.find(offset);
  return it == fileSlices.end() ? boost::shared_ptr<CFileSlice>() : it->second;
}

boost::shared_ptr<CFileSlice> CTransferFileInfo::GetFileSliceAt(int position) const {
  ReadLock guard(fileSliceListLock);
  if (position < 0 || static_cast<size_t>(position) >= fileSlices.size()) return {};
  return std::next(fileSlices.begin(), position)->second;
}

int CTransferFileInfo::GetFileSliceCount() const {
  ReadLock guard(fileSliceListLock);
  return static_cast<int>(fileSlices.size());
}

boost::shared_ptr<CFileSlice> CTransferFileInfo::GetLastFileSlice() const {
  ReadLock guard(fileSliceListLock);
  return fileSlices.empty() ? boost::shared_ptr<CFileSlice>() : fileSlices.rbegin()->second;
}

boost::shared_ptr<CFileSlice> CTransferFileInfo::GetNextFileSlice() {
  ReadLock listGuard(fileSliceListLock);
  WriteLock rescanGuard(rescanSlicesLock);
  if (!rescanSlices) return {};
  bool first = true;
  int64_t previousEnd = 0;
  for (const auto& [start, slice] : fileSlices) {
    // A gap is filled by a new slice first; the walk resumes after that.
    if (!first && start != previousEnd + 1) return {};
    if (!slice->IsTransferCompleted() && !slice->IsAssigned()) return slice;
    previousEnd = slice->GetTransferEndOffset();
    first = false;
  }
  rescanSlices = false;
  return {};
}

int64_t CTransferFileInfo::GetNextSliceOffset() {
  ReadLock listGuard(fileSliceListLock);
  WriteLock fillGuard(fillHolesLock);
  if (fileSlices.empty()) return 0;
  if (fillHoles) {
    bool first = true;
    int64_t previousEnd = 0;
    for (const auto& [start, slice] : fileSlices) {
      if (!first && start != previousEnd + 1) return previousEnd + 1;
      previousEnd = slice->GetTransferEndOffset();
      first = false;
    }
    fillHoles = false;
  }
  return fileSlices.rbegin()->second->GetTransferEndOffset() + 1;
}

bool CTransferFileInfo::IsAllFileSlicesCompleted() const {
  ReadLock createdGuard(allSlicesCreatedLock);
  if (!allSlicesCreated) return false;
  ReadLock listGuard(fileSliceListLock);
  return std::all_of(fileSlices.begin(), fileSlices.end(),
                     [](const auto& entry) { return entry.second->IsTransferCompleted(); });
}

bool CTransferFileInfo::TrySignalAttachFileCompleted() {
  ReadLock createdGuard(allSlicesCreatedLock);
  if (!allSlicesCreated) return false;
  // Exclusive: of several threads finishing slices at once, one sets it.
  WriteLock signalGuard(isSignalAttachFileCompletedLock);
  if (isSignalAttachFileCompleted) return false;
  ReadLock listGuard(fileSliceListLock);
  for (const auto& [start, slice] : fileSlices) {
    if (!slice->IsTransferCompleted()) return false;
  }
  isSignalAttachFileCompleted = true;
  return true;
}

bool CTransferFileInfo::IsFileRangeCompleted(int64_t offset) const {
  ReadLock guard(fileSliceListLock);
  if (fileSlices.empty()) return false;
  const auto exact = fileSlices.find(offset);
  if (exact != fileSlices.end()) return exact->second->IsTransferCompleted();
  for (const auto& [start, slice] : fileSlices) {
    if (start > offset) return false;
    if (offset <= slice->GetTransferEndOffset()) return slice->IsTransferCompleted();
  }
  return false;
}

void CTransferFileInfo::MergeCompletedFileSlices() {
  WriteLock guard(fileSliceListLock);
  MergeCompletedFileSlicesLocked();
}

void CTransferFileInfo::MergeCompletedFileSlicesLocked() {
  const bool crypt = IsCrypt();
  boost::shared_ptr<CFileSlice> run;
  for (auto it = fileSlices.begin(); it != fileSlices.end();) {
    const auto& slice = it->second;
    const bool done = slice->IsTransferCompleted() && slice->isSealed;
    if (run && done && it->first == run->GetTransferEndOffset() + 1) {
      run->isCombined = true;
      run->SetTransferEndOffset(slice->GetTransferEndOffset());
      run->AddTotalTransferBytes(slice->GetTotalTransferBytes());
      run->SetTransferCompleted(true);
      // The slice after the run chains from the last cipher block of what
      // the run absorbed, never from the run's own: encrypted uploads keep
      // that block and the encrypted end, decrypting downloads the block
      // their next slice decrypts from.
      if (crypt) {
        auto runEncrypted = boost::dynamic_pointer_cast<CEncryptFileSlice>(run);
        auto sliceEncrypted = boost::dynamic_pointer_cast<CEncryptFileSlice>(slice);
        if (runEncrypted && sliceEncrypted) {
          runEncrypted->SetEndOffset(sliceEncrypted->GetEndOffset());
          runEncrypted->SetLast(sliceEncrypted->GetLast());
        }
      }
      auto runDecrypt = boost::dynamic_pointer_cast<CDecryptFileSlice>(run);
      auto sliceDecrypt = boost::dynamic_pointer_cast<CDecryptFileSlice>(slice);
      if (runDecrypt && sliceDecrypt) runDecrypt->SetNext(sliceDecrypt->GetNext());
      it = fileSlices.erase(it);
      continue;
    }
    if (done) run = slice;
    ++it;
  }
}
