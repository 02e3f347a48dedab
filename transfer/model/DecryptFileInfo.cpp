// The decrypting download record: key and IV, the decrypt cursor that keeps
// the file's CBC chain in order, and the decrypt-waiting slices.
#include "transfer/model/DecryptFileInfo.h"

#include <cstring>

#include "transfer/model/RecordValue.h"

namespace {

using namespace record_value;

// Pops and discards buffers until PopDecryptBuffer yields an empty result. A slice of another type
// has no decrypt queue and is left alone.
void EmptyDecryptQueue(const boost::shared_ptr<CFileSlice>& slice) {
  auto decrypt = boost::dynamic_pointer_cast<CDecryptFileSlice>(slice);
  if (!decrypt) return;
  while (decrypt->PopDecryptBuffer()) {
  }
}

// Either flag is enough. A completed slice counts as done even when it is not a CDecryptFileSlice.
bool IsDecryptDone(const CFileSlice& slice) {
  if (slice.IsTransferCompleted()) return true;
  auto decrypt = dynamic_cast<const CDecryptFileSlice*>(&slice);
  return decrypt && decrypt->IsDecryptCompleted();
}

}  // namespace

// ---- key, IV and counters ----

void CDecryptFileInfo::SetIv(const uint8_t* iv16) {
  if (!iv16) return;
  WriteLock guard(ivLock);
  std::memcpy(iv.data(), iv16, iv.size());
}

void CDecryptFileInfo::SetKey(const uint8_t* key32) {
  if (!key32) return;
  WriteLock guard(keyLock);
  std::memcpy(key, key32, sizeof(key));
}

const uint8_t* CDecryptFileInfo::GetIv() const { return iv.data(); }
const uint8_t* CDecryptFileInfo::GetKey() const { return key; }

void CDecryptFileInfo::SetDecryptFinished(bool value) { Write(decryptFinishedLock, decryptFinished, value); }
bool CDecryptFileInfo::IsDecryptFinished() const { return Read(decryptFinishedLock, decryptFinished); }
void CDecryptFileInfo::SetDecryptTaken(bool value) { Write(decryptTakenLock, decryptTaken, value); }
bool CDecryptFileInfo::IsDecryptTaken() const { return Read(decryptTakenLock, decryptTaken); }
void CDecryptFileInfo::SetDecryptFailure(std::wstring value) {
  // The lock keeps a reader from copying the text while it is being replaced.
  WriteLock guard(decryptFailureLock);
  decryptFailure = std::move(value);
}
std::wstring CDecryptFileInfo::GetDecryptFailure() const { return Read(decryptFailureLock, decryptFailure); }

bool CDecryptFileInfo::HasKey() const {
  ReadLock guard(keyLock);
  for (uint8_t byte : key)
    if (byte != 0) return true;
  return false;
}

void CDecryptFileInfo::SetDecryptSize(uint64_t value) { Write(decryptSizeLock, decryptSize, value); }
uint64_t CDecryptFileInfo::GetDecryptSize() const { return Read(decryptSizeLock, decryptSize); }
int64_t CDecryptFileInfo::GetDecryptOffset() const { return Read(decryptOffsetLock, decryptOffset); }

// ---- slices ----

void CDecryptFileInfo::AddFileSlice(boost::shared_ptr<CFileSlice> slice) {
  if (!slice) return;
  WriteLock guard(fileSliceListLock);
  const int64_t start = slice->GetTransferStartOffset();
  // When a slice with this start is already listed, the earlier one stays and the new one enters
  // neither waiting map, so no data is written or decrypted for a range the list does not track.
  if (!fileSlices.emplace(start, slice).second) return;
  auto decrypt = boost::dynamic_pointer_cast<CDecryptFileSlice>(slice);
  if (!decrypt || !decrypt->IsReadyDecrypt()) writeSlices.emplace(start, slice);
  if (!slice->IsTransferCompleted()) decryptSlices.emplace(start, slice);
  // The list lock is still held, hence the Locked form; no other thread can see the new slice
  // listed but not yet merged.
  MergeCompletedFileSlicesLocked();
}

void CDecryptFileInfo::ResetIncompleteFileSlices() {
  WriteLock listGuard(fileSliceListLock);
  SetRescanSlices(true);
  SetFillHoles(true);
  for (const auto& [start, slice] : fileSlices) {
    if (slice->IsTransferCompleted()) continue;
    if (auto decrypt = boost::dynamic_pointer_cast<CDecryptFileSlice>(slice)) {
      // The cursor walk stops at a slice marked as decrypting and steps over one marked as
      // decrypted, so a stale flag would keep this slice from being decrypted again.
      decrypt->SetDecrypting(false);
      decrypt->SetDecryptCompleted(false);
    }
    slice->SetReceiving(false);
    slice->SetAssigned(false);
  }
}

void CDecryptFileInfo::ResetTransferState() {
  CDownloadFileInfo::ResetTransferState();
  SetDecryptFinished(false);
  SetDecryptFailure({});
  WriteLock guard(decryptOffsetLock);
  // Back at 0, the walk starts over from the first slice and steps over those already completed.
  decryptOffset = 0;
}

boost::shared_ptr<CFileSlice> CDecryptFileInfo::GetNextWriteSlice() {
  WriteLock guard(fileSliceListLock);
  for (auto it = writeSlices.begin(); it != writeSlices.end();) {
    auto decrypt = boost::dynamic_pointer_cast<CDecryptFileSlice>(it->second);
    if (decrypt && decrypt->IsReadyDecrypt()) {
      it = writeSlices.erase(it);
      continue;
    }
    auto download = boost::dynamic_pointer_cast<CDownloadFileSlice>(it->second);
    // The slice stays in the map, so repeated calls return it until its buffers are drained.
    if (download && download->GetBufferCount() > 0) return it->second;
    ++it;
  }
  return {};
}

void CDecryptFileInfo::ResetDownload() {
  CDownloadFileInfo::ResetDownload();
  SetDecryptFinished(false);
  SetDecryptFailure({});
  {
    // This lock is released before the slice list is locked below. The walk takes the list first
    // and the cursor second, so holding both in the reverse order here could deadlock.
    WriteLock guard(decryptOffsetLock);
    decryptOffset = 0;
  }
  // Declared before the guard, so the swapped-out slices are released after the list is unlocked.
  WaitingSliceMap dropped;
  WriteLock guard(fileSliceListLock);
  for (const auto& [start, slice] : decryptSlices) EmptyDecryptQueue(slice);
  dropped.swap(decryptSlices);
}

// ---- decrypt order ----

boost::shared_ptr<CDecryptFileSlice> CDecryptFileInfo::DecryptableSliceLocked(bool take) {
  // Callers may share the list under a read lock; this write lock makes their cursor moves take
  // turns.
  WriteLock offsetGuard(decryptOffsetLock);
  for (;;) {
    const auto it = fileSlices.find(decryptOffset);
    if (it == fileSlices.end()) return {};
    const auto& slice = it->second;
    auto decrypt = boost::dynamic_pointer_cast<CDecryptFileSlice>(slice);
    const bool completed = slice->IsTransferCompleted();
    const bool decrypted = decrypt && decrypt->IsDecryptCompleted();
    if (decrypt && decrypt->IsReadyDecrypt() && !decrypt->IsDecrypting() && !decrypted && !completed) {
      // Without take the cursor stays on this slice. For example, with 0-99 completed and 100-199
      // ready, the walk moves from 0 to 100 and returns the second slice; take then leaves the
      // cursor at 200.
      if (take) decryptOffset = slice->GetTransferEndOffset() + 1;
      return decrypt;
    }
    // Its data is not all there yet.
    if (!decrypted && !completed) return {};
    const int64_t end = slice->GetTransferEndOffset();
    // A range that ends before it starts would keep the cursor in place.
    if (end < it->first) return {};
    decryptOffset = end + 1;
  }
}

// A true result reserves nothing: another thread may take the slice before FindNextDecryptSlice is
// called, which then can return an empty pointer.
bool CDecryptFileInfo::GetNextDecryptSlice() {
  ReadLock listGuard(fileSliceListLock);
  return static_cast<bool>(DecryptableSliceLocked(false));
}

boost::shared_ptr<CFileSlice> CDecryptFileInfo::FindNextDecryptSlice() {
  ReadLock listGuard(fileSliceListLock);
  return DecryptableSliceLocked(true);
}

boost::shared_ptr<CFileSlice> CDecryptFileInfo::GetPreviousFileSlice(int64_t offset) const {
  if (offset <= 0) return {};
  ReadLock guard(fileSliceListLock);
  // The last slice starting at or before offset - 1; a joined run is keyed
  // by its first slice's start and reaches to its last slice's end.
  auto it = fileSlices.upper_bound(offset - 1);
  if (it == fileSlices.begin()) return {};
  --it;
  // For offset 200, a run keyed 0 that ends at 199 matches; one that ends at 149 leaves a gap and
  // gives an empty pointer.
  if (it->second->GetTransferEndOffset() != offset - 1) return {};
  return it->second;
}

bool CDecryptFileInfo::GetDecryptChainBlock(int64_t offset, CipherBlock& block) const {
  if (offset == 0) {
    ReadLock guard(ivLock);
    block = iv;
    return true;
  }
  auto previous = boost::dynamic_pointer_cast<CDecryptFileSlice>(GetPreviousFileSlice(offset));
  // The caller's block is left unchanged on failure. A negative offset also ends here, since no
  // previous slice is found for it.
  if (!previous || !IsDecryptDone(*previous)) return false;
  block = previous->GetNext();
  return true;
}

boost::shared_ptr<CFileSlice> CDecryptFileInfo::GetNextDecryptBufferSlice() {
  // A write lock, because completed slices are erased during the search.
  WriteLock guard(fileSliceListLock);
  for (auto it = decryptSlices.begin(); it != decryptSlices.end();) {
    if (it->second->IsTransferCompleted()) {
      it = decryptSlices.erase(it);
      continue;
    }
    auto decrypt = boost::dynamic_pointer_cast<CDecryptFileSlice>(it->second);
    if (decrypt && decrypt->GetDecryptBufferCount() > 0) return it->second;
    ++it;
  }
  return {};
}

void CDecryptFileInfo::ClearDecryptSlices() {
  WriteLock guard(fileSliceListLock);
  for (const auto& [start, slice] : decryptSlices) EmptyDecryptQueue(slice);
}
