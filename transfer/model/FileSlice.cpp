/*
 * Implements the slice records that carry one byte range of a file through a transfer, from
 * restoring stored properties to queuing received and decrypted data. SetValue turns stored text
 * into typed values and passes them to the ordinary setters, with derived slices handing the key
 * to the base class first. Received blocks enter a queue, are looked at by the writer and leave it
 * once written; decrypted chunks pass through a second queue with its own mutex. Since each
 * property is locked separately, two getters called in a row may see values from different
 * moments. The running digest has no lock and depends on a single writing thread that feeds bytes
 * in file order.
 */
#include "transfer/model/FileSlice.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <typeinfo>

#include <boost/filesystem/operations.hpp>
#include <boost/lexical_cast.hpp>

#include "common/StringConvert.h"
#include "transfer/model/FileRecordKeys.h"
#include "transfer/model/RecordValue.h"

namespace {

using namespace record_value;

// A stored cipher block is its 16 raw bytes. Any other length would leave
// part of the block zero (or read past the value) and quietly break the CBC
// chain, so it is refused as a malformed value.
CipherBlock ToBlock(const std::string& value) {
  // The check comes before any setter is called, so a value of 15 bytes, or an empty one, throws
  // and leaves the slice's block as it was.
  if (value.size() != sizeof(CipherBlock)) throw boost::bad_lexical_cast(typeid(std::string), typeid(CipherBlock));
  CipherBlock block;
  std::memcpy(block.data(), value.data(), block.size());
  return block;
}

// Takes a copy, so the caller may reuse its buffer afterwards. A null pointer gives a block of
// zeros; any other pointer must have 16 readable bytes behind it, since no length is passed.
CipherBlock BlockFrom(const uint8_t* bytes) {
  CipherBlock block{};
  if (bytes) std::memcpy(block.data(), bytes, block.size());
  return block;
}

}  // namespace

// ---- CFileSlice ----

void CFileSlice::SetValue(const char* key, const std::string& value) {
  if (!key) return;
  // In each branch the text is converted before the setter runs, so a failed conversion throws
  // without the lock held and without a half-made change.
  if (Is(key, KEY_TRANSFER_START_OFFSET)) {
    SetTransferStartOffset(ToInt64(value));
  } else if (Is(key, KEY_TRANSFER_END_OFFSET)) {
    SetTransferEndOffset(ToInt64(value));
  } else if (Is(key, KEY_TOTAL_TRANSFER_BYTES)) {
    SetTotalTransferBytes(ToInt64(value));
  } else if (Is(key, KEY_SLICE_TRANSFER_BYTES)) {
    SetTransferBytes(ToInt64(value));
  } else if (Is(key, KEY_SLICE_IS_TRANSFER_COMPLETED)) {
    SetTransferCompleted(ToFlag(value));
  }
}

// The two ends have separate locks. Code that moves both needs its own ordering if a reader must
// not see a new start with an old end.
void CFileSlice::SetTransferStartOffset(int64_t value) { Write(transferStartOffsetLock, transferStartOffset, value); }
int64_t CFileSlice::GetTransferStartOffset() const { return Read(transferStartOffsetLock, transferStartOffset); }
void CFileSlice::SetTransferEndOffset(int64_t value) { Write(transferEndOffsetLock, transferEndOffset, value); }
int64_t CFileSlice::GetTransferEndOffset() const { return Read(transferEndOffsetLock, transferEndOffset); }

void CFileSlice::SetTotalTransferBytes(int64_t value) { Write(totalTransferBytesLock, totalTransferBytes, value); }
// Reads and writes back under one exclusive lock. A getter followed by a setter would lose counts
// when two threads add at once: both could read 100, and adding 50 twice would end at 150 instead
// of 200.
void CFileSlice::AddTotalTransferBytes(int64_t value) {
  WriteLock guard(totalTransferBytesLock);
  totalTransferBytes += value;
}
// No lower bound is applied: subtracting 150 from 100 leaves -50. Callers should take back just
// what they have added.
void CFileSlice::SubtractTotalTransferBytes(int64_t value) {
  WriteLock guard(totalTransferBytesLock);
  totalTransferBytes -= value;
}
int64_t CFileSlice::GetTotalTransferBytes() const { return Read(totalTransferBytesLock, totalTransferBytes); }

void CFileSlice::SetTransferBytes(int64_t value) { Write(transferBytesLock, transferBytes, value); }
// Changes this attempt's count alone; the total has its own lock and must be updated by a separate
// call.
void CFileSlice::AddTransferBytes(int64_t value) {
  WriteLock guard(transferBytesLock);
  transferBytes += value;
}
void CFileSlice::SubtractTransferBytes(int64_t value) {
  WriteLock guard(transferBytesLock);
  transferBytes -= value;
}
int64_t CFileSlice::GetTransferBytes() const { return Read(transferBytesLock, transferBytes); }

// SetValue has no branch for assigned or receiving, so a restored slice starts with both false,
// whatever it was doing when it was stored.
void CFileSlice::SetAssigned(bool value) { Write(assignedLock, assigned, value); }
bool CFileSlice::IsAssigned() const { return Read(assignedLock, assigned); }
void CFileSlice::SetReceiving(bool value) { Write(receivingLock, receiving, value); }
bool CFileSlice::IsReceiving() const { return Read(receivingLock, receiving); }
void CFileSlice::SetTransferCompleted(bool value) { Write(isTransferCompletedLock, isTransferCompleted, value); }
bool CFileSlice::IsTransferCompleted() const { return Read(isTransferCompletedLock, isTransferCompleted); }

void CFileSlice::SetProgressTime(const boost::posix_time::ptime& value) { Write(progressTimeLock, progressTime, value); }
boost::posix_time::ptime CFileSlice::GetProgressTime() const { return Read(progressTimeLock, progressTime); }
void CFileSlice::SetRequestTime(const boost::posix_time::ptime& value) { Write(requestTimeLock, requestTime, value); }
boost::posix_time::ptime CFileSlice::GetRequestTime() const { return Read(requestTimeLock, requestTime); }

// The conversion to UTF-8 is done while the arguments are formed, before Write is entered, so
// readers are not held up by it.
void CFileSlice::SetIntegrity(const std::wstring& value) { Write(integrityLock, integrity, WideToUtf8(value)); }
std::string CFileSlice::GetIntegrity() const { return Read(integrityLock, integrity); }
void CFileSlice::SetETag(std::wstring value) { Write(eTagLock, eTag, std::move(value)); }
std::wstring CFileSlice::GetETag() const { return Read(eTagLock, eTag); }
void CFileSlice::SetPresignedUrl(std::wstring value) { Write(presignedUrlLock, presignedUrl, std::move(value)); }
std::wstring CFileSlice::GetPresignedUrl() const { return Read(presignedUrlLock, presignedUrl); }

// ---- CCompressFileSlice ----

void CCompressFileSlice::SetCompressFilePath(std::wstring value) {
  Write(compressFilePathLock, compressFilePath, std::move(value));
}
std::wstring CCompressFileSlice::GetCompressFilePath() const { return Read(compressFilePathLock, compressFilePath); }
void CCompressFileSlice::SetCompressStartOffset(int64_t value) {
  Write(compressStartOffsetLock, compressStartOffset, value);
}
int64_t CCompressFileSlice::GetCompressStartOffset() const {
  return Read(compressStartOffsetLock, compressStartOffset);
}
void CCompressFileSlice::SetCompressEndOffset(int64_t value) { Write(compressEndOffsetLock, compressEndOffset, value); }
int64_t CCompressFileSlice::GetCompressEndOffset() const { return Read(compressEndOffsetLock, compressEndOffset); }

// ---- CEncryptFileSlice ----

CEncryptFileSlice::~CEncryptFileSlice() {
  // The encrypted data is a temporary copy; a file that cannot be removed is
  // left behind rather than failing the slice's last holder.
  if (encryptFilePath.empty()) return;
  // An exception that left a destructor would end the process, and building the strings and the
  // path can throw, for example when memory runs out. The path member is read without its lock
  // because no other holder of the slice remains.
  try {
    const boost::filesystem::path path(WideToUtf8(encryptFilePath));
    // The overloads taking an error code report a failure through it instead of throwing. The code
    // is not looked at, which leaves an undeletable file in place.
    boost::system::error_code ec;
    if (boost::filesystem::exists(path, ec)) boost::filesystem::remove(path, ec);
  } catch (...) {
  }
}

void CEncryptFileSlice::SetValue(const char* key, const std::string& value) {
  // The base class handles the common keys. None of them equals a key tested below, so each key
  // sets at most one property.
  CFileSlice::SetValue(key, value);
  if (!key) return;
  if (Is(key, KEY_START_OFFSET)) {
    SetStartOffset(ToInt64(value));
  } else if (Is(key, KEY_END_OFFSET)) {
    SetEndOffset(ToInt64(value));
  } else if (Is(key, KEY_BEGINNING)) {
    // ToBlock checks the length first, so the setter is reached with a full block or not at all.
    SetBeginning(ToBlock(value));
  } else if (Is(key, KEY_LAST)) {
    SetLast(ToBlock(value));
  }
}

// Replaces the path without touching the file it named before. The destructor removes just the
// last path set, so whoever changes it has to deal with the earlier file.
void CEncryptFileSlice::SetEncryptFilePath(std::wstring value) {
  Write(encryptFilePathLock, encryptFilePath, std::move(value));
}
std::wstring CEncryptFileSlice::GetEncryptFilePath() const { return Read(encryptFilePathLock, encryptFilePath); }
void CEncryptFileSlice::SetStartOffset(int64_t value) { Write(startOffsetLock, startOffset, value); }
int64_t CEncryptFileSlice::GetStartOffset() const { return Read(startOffsetLock, startOffset); }
void CEncryptFileSlice::SetEndOffset(int64_t value) { Write(endOffsetLock, endOffset, value); }
int64_t CEncryptFileSlice::GetEndOffset() const { return Read(endOffsetLock, endOffset); }
// Goes through BlockFrom to the overload below, so a null pointer sets a block of zeros rather
// than keeping the old one.
void CEncryptFileSlice::SetBeginning(const uint8_t* block16) { SetBeginning(BlockFrom(block16)); }
void CEncryptFileSlice::SetBeginning(const CipherBlock& block) { Write(beginningLock, beginning, block); }
CipherBlock CEncryptFileSlice::GetBeginning() const { return Read(beginningLock, beginning); }
void CEncryptFileSlice::SetLast(const uint8_t* block16) { SetLast(BlockFrom(block16)); }
void CEncryptFileSlice::SetLast(const CipherBlock& block) { Write(lastLock, last, block); }
CipherBlock CEncryptFileSlice::GetLast() const { return Read(lastLock, last); }

// ---- CDownloadFileSlice ----

void CDownloadFileSlice::SetRequested(bool value) { Write(requestedLock, requested, value); }
bool CDownloadFileSlice::IsRequested() const { return Read(requestedLock, requested); }
void CDownloadFileSlice::ResetErrorCount() { Write(errorCountLock, errorCount, 0); }
// The increment needs the exclusive lock as a whole, or two failures reported at once could count
// as one.
void CDownloadFileSlice::IncreaseErrorCount() {
  WriteLock guard(errorCountLock);
  ++errorCount;
}
int CDownloadFileSlice::GetErrorCount() const { return Read(errorCountLock, errorCount); }
void CDownloadFileSlice::SetReceivedSize(int64_t value) { Write(receivedSizeLock, receivedSize, value); }
int64_t CDownloadFileSlice::GetReceivedSize() const { return Read(receivedSizeLock, receivedSize); }
void CDownloadFileSlice::SetIntegrityType(std::wstring value) {
  Write(integrityTypeLock, integrityType, std::move(value));
}
std::wstring CDownloadFileSlice::GetIntegrityType() const { return Read(integrityTypeLock, integrityType); }
void CDownloadFileSlice::SetIntegrityValue(std::wstring value) {
  Write(integrityValueLock, integrityValue, std::move(value));
}
std::wstring CDownloadFileSlice::GetIntegrityValue() const { return Read(integrityValueLock, integrityValue); }

// The count is a snapshot; another thread may add or drop a buffer as soon as the lock is
// released.
size_t CDownloadFileSlice::GetBufferCount() const {
  ReadLock guard(bufferLock);
  return buffers.size();
}

// The returned pointer shares ownership, so the data stays alive for the writer even if another
// thread empties the queue meanwhile.
boost::shared_ptr<CDownloadBuffer> CDownloadFileSlice::FrontBuffer() const {
  ReadLock guard(bufferLock);
  if (buffers.empty()) return {};
  return buffers.front();
}

std::vector<boost::shared_ptr<CDownloadBuffer>> CDownloadFileSlice::FrontBuffers(size_t most) const {
  ReadLock guard(bufferLock);
  // Limits the range to what is queued: with 5 buffers and most = 3 the result has 3, with 2
  // buffers it has 2, and an empty queue gives an empty vector.
  const size_t count = std::min(most, buffers.size());
  return {buffers.begin(), buffers.begin() + static_cast<std::ptrdiff_t>(count)};
}

void CDownloadFileSlice::DropBuffer(const boost::shared_ptr<CDownloadBuffer>& buffer) {
  WriteLock guard(bufferLock);
  // Compares identity, not contents. If the writer holds A while the queue is emptied and C
  // arrives, the front is C and nothing is removed; an unconditional pop would lose C unwritten.
  // After FrontBuffers, buffers must be dropped in the order returned, since dropping the second
  // before the first does nothing.
  if (!buffers.empty() && buffers.front() == buffer) buffers.pop_front();
}

void CDownloadFileSlice::AddBuffer(boost::shared_array<char> data, int64_t size) {
  // The buffer object is made before the lock is taken, so allocation does not hold up the writer.
  auto buffer = boost::shared_ptr<CDownloadBuffer>(new CDownloadBuffer(std::move(data), size));
  WriteLock guard(bufferLock);
  buffers.push_back(std::move(buffer));
}

// Looking and removing happen under one lock, so two callers cannot get the same buffer. Unlike
// FrontBuffer, the block stops counting in GetBufferCount at once, even if it is not yet written.
boost::shared_ptr<CDownloadBuffer> CDownloadFileSlice::PopBuffer() {
  WriteLock guard(bufferLock);
  if (buffers.empty()) return {};
  auto buffer = std::move(buffers.front());
  buffers.pop_front();
  return buffer;
}

// ---- CDecryptFileSlice ----

void CDecryptFileSlice::SetValue(const char* key, const std::string& value) {
  // CDownloadFileSlice adds no SetValue of its own, so calling CFileSlice directly skips nothing.
  // If it gains one, this call has to go through it.
  CFileSlice::SetValue(key, value);
  if (!key) return;
  if (Is(key, KEY_DECRYPT_WRITE_SIZE)) {
    SetDecryptWriteSize(ToInt64(value));
  } else if (Is(key, KEY_IS_READY_DECRYPT)) {
    SetReadyDecrypt(ToFlag(value));
  } else if (Is(key, KEY_CURRENT)) {
    SetCurrent(ToBlock(value));
  } else if (Is(key, KEY_NEXT)) {
    SetNext(ToBlock(value));
  }
}

void CDecryptFileSlice::SetCurrent(const uint8_t* block16) { SetCurrent(BlockFrom(block16)); }
void CDecryptFileSlice::SetCurrent(const CipherBlock& block) { Write(currentLock, current, block); }
CipherBlock CDecryptFileSlice::GetCurrent() const { return Read(currentLock, current); }
void CDecryptFileSlice::SetNext(const uint8_t* block16) { SetNext(BlockFrom(block16)); }
void CDecryptFileSlice::SetNext(const CipherBlock& block) { Write(nextLock, next, block); }
CipherBlock CDecryptFileSlice::GetNext() const { return Read(nextLock, next); }
void CDecryptFileSlice::SetDecryptWriteSize(int64_t value) { Write(decryptWriteSizeLock, decryptWriteSize, value); }
// Counts from the start of the slice: with a start of 1000 and 400 bytes written, decryption goes
// on at 1400. The current block must be the one that precedes that position, yet it has its own
// lock, so the two are not changed in one step.
void CDecryptFileSlice::AddDecryptWriteSize(int64_t value) {
  WriteLock guard(decryptWriteSizeLock);
  decryptWriteSize += value;
}
int64_t CDecryptFileSlice::GetDecryptWriteSize() const { return Read(decryptWriteSizeLock, decryptWriteSize); }
void CDecryptFileSlice::SetReadyDecrypt(bool value) { Write(isReadyDecryptLock, isReadyDecrypt, value); }
bool CDecryptFileSlice::IsReadyDecrypt() const { return Read(isReadyDecryptLock, isReadyDecrypt); }
// Decrypting and decryptCompleted are not among the keys SetValue reads, so both are false after a
// restore, while isReadyDecrypt comes back as stored.
void CDecryptFileSlice::SetDecrypting(bool value) { Write(decryptingLock, decrypting, value); }
bool CDecryptFileSlice::IsDecrypting() const { return Read(decryptingLock, decrypting); }
void CDecryptFileSlice::SetDecryptCompleted(bool value) { Write(decryptCompletedLock, decryptCompleted, value); }
bool CDecryptFileSlice::IsDecryptCompleted() const { return Read(decryptCompletedLock, decryptCompleted); }

size_t CDecryptFileSlice::GetDecryptBufferCount() const {
  boost::lock_guard<boost::mutex> guard(decryptQueueLock);
  return decryptBuffers.size();
}

// Puts the chunk at the head, ahead of those waiting, so the next PopDecryptBuffer returns it. A
// chunk that was popped can thus be given back without changing the order; several must be given
// back last one first.
void CDecryptFileSlice::PushDecryptBuffer(boost::shared_ptr<CDecryptBuffer> buffer) {
  boost::lock_guard<boost::mutex> guard(decryptQueueLock);
  decryptBuffers.push_front(std::move(buffer));
}

void CDecryptFileSlice::AddDecryptBuffer(boost::shared_array<char> data, int64_t size, const uint8_t* chainBlock16) {
  // The chain block is copied here, so the pointer need not stay valid after the call, while the
  // data is shared and must not be changed by the caller.
  auto buffer = boost::shared_ptr<CDecryptBuffer>(new CDecryptBuffer(std::move(data), size, BlockFrom(chainBlock16)));
  boost::lock_guard<boost::mutex> guard(decryptQueueLock);
  decryptBuffers.push_back(std::move(buffer));
}

// Removes the chunk together with its chain block, so the data and the block from which the next
// chunk chains stay a pair.
boost::shared_ptr<CDecryptBuffer> CDecryptFileSlice::PopDecryptBuffer() {
  boost::lock_guard<boost::mutex> guard(decryptQueueLock);
  if (decryptBuffers.empty()) return {};
  auto buffer = std::move(decryptBuffers.front());
  decryptBuffers.pop_front();
  return buffer;
}

void CDownloadFileSlice::FeedWrittenBytes(int64_t position, const char* bytes, size_t count,
                                          const CRunningDigest::Kind* kind) {
  // A null kind means no digest is wanted; one already running is dropped, so TakeWrittenDigest
  // will return an empty value.
  if (!kind) {
    writtenDigest.reset();
    return;
  }
  const int64_t start = GetTransferStartOffset();
  // A write at the first byte begins again even if a digest is running, which covers a slice that
  // is written a second time from its start.
  if (position == start) {
    writtenDigest = std::make_unique<CRunningDigest>(*kind);
    writtenDigestBytes = 0;
  }
  if (!writtenDigest) return;
  // Bytes must follow without gap or overlap. With a start of 1000 and 500 bytes fed, the next
  // position has to be 1500; a write at 1600 drops the digest, and later writes are ignored until
  // one at 1000 starts a new one.
  if (writtenDigest->GetKind() != *kind || position != start + writtenDigestBytes) {
    writtenDigest.reset();
    return;
  }
  writtenDigest->Update(bytes, count);
  writtenDigestBytes += static_cast<int64_t>(count);
}

std::wstring CDownloadFileSlice::TakeWrittenDigest(CRunningDigest::Kind kind) {
  // Moves the digest out whatever the result, so it can be taken once; a second call returns an
  // empty value.
  const auto digest = std::move(writtenDigest);
  // Both ends are included, hence the 1: 1000 to 1999 is 1000 bytes. With 999 bytes fed the
  // lengths differ and the result is empty, so a partial digest is not mistaken for the slice's.
  const int64_t length = GetTransferEndOffset() - GetTransferStartOffset() + 1;
  if (!digest || digest->GetKind() != kind || writtenDigestBytes != length) return L"";
  return digest->Finish();
}
