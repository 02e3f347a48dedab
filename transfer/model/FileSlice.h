#pragma once
// One slice of a file in transfer: an inclusive byte range moved by one
// request on one session, with its progress counters and flags, and the
// variants that encrypted, compressed and downloaded transfers need.
//
// A slice is shared through boost::shared_ptr by its file record, the
// schedule thread, the transfer threads (data callbacks) and, for downloads,
// the file writer and decrypt workers. Every property has its own
// reader-writer lock: getters take it shared and return a copy, setters and
// counter updates take it exclusive. No operation holds two locks at once.
//
// The plain flags isCombined and isSealed have no lock: the owning file
// record reads and writes them under its slice-list lock, and the state
// store's loaders set isSealed on a restored slice before it is shared.
#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/shared_array.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include "common/FileChecksum.h"
#include "transfer/model/RecordValue.h"

// One AES block: the chaining values of encrypted slices and buffers.
using CipherBlock = std::array<uint8_t, 16>;

class CFileSlice {
 public:
  CFileSlice() = default;
  virtual ~CFileSlice() = default;
  CFileSlice(const CFileSlice&) = delete;
  CFileSlice& operator=(const CFileSlice&) = delete;

  // Restores one stored property. Numbers and flags are decimal text (flags
  // 0 or 1, any non-zero number reads as set); a text that does not convert
  // throws boost::bad_lexical_cast and leaves the property as it was. The
  // value is taken with its length because the cipher blocks of the derived
  // slices travel as raw bytes. Unknown keys are ignored.
  virtual void SetValue(const char* key, const std::string& value);

  void SetTransferStartOffset(int64_t value);
  int64_t GetTransferStartOffset() const;
  void SetTransferEndOffset(int64_t value);
  int64_t GetTransferEndOffset() const;

  // Bytes counted into the file's progress; they survive retries.
  void SetTotalTransferBytes(int64_t value);
  void AddTotalTransferBytes(int64_t value);
  void SubtractTotalTransferBytes(int64_t value);
  int64_t GetTotalTransferBytes() const;
  // Bytes moved by the current attempt.
  void SetTransferBytes(int64_t value);
  void AddTransferBytes(int64_t value);
  void SubtractTransferBytes(int64_t value);
  int64_t GetTransferBytes() const;

  void SetAssigned(bool value);
  bool IsAssigned() const;
  void SetReceiving(bool value);
  bool IsReceiving() const;
  void SetTransferCompleted(bool value);
  bool IsTransferCompleted() const;

  void SetProgressTime(const boost::posix_time::ptime& value);
  boost::posix_time::ptime GetProgressTime() const;
  void SetRequestTime(const boost::posix_time::ptime& value);
  boost::posix_time::ptime GetRequestTime() const;

  // Kept as UTF-8, the form in which it is sent with the slice.
  void SetIntegrity(const std::wstring& value);
  std::string GetIntegrity() const;
  void SetETag(std::wstring value);
  std::wstring GetETag() const;
  void SetPresignedUrl(std::wstring value);
  std::wstring GetPresignedUrl() const;

  // Guarded by the owning record's slice-list lock (see above).
  bool isCombined = false;  // has absorbed completed neighbours; not stored
  bool isSealed = false;    // the range is final; only sealed slices are joined

 private:
  mutable record_value::RecordMutex transferStartOffsetLock;
  mutable record_value::RecordMutex transferEndOffsetLock;
  mutable record_value::RecordMutex totalTransferBytesLock;
  mutable record_value::RecordMutex transferBytesLock;
  mutable record_value::RecordMutex assignedLock;
  mutable record_value::RecordMutex receivingLock;
  mutable record_value::RecordMutex isTransferCompletedLock;
  mutable record_value::RecordMutex progressTimeLock;
  mutable record_value::RecordMutex requestTimeLock;
  mutable record_value::RecordMutex integrityLock;
  mutable record_value::RecordMutex eTagLock;
  mutable record_value::RecordMutex presignedUrlLock;

  int64_t transferStartOffset = 0;        // transferStartOffsetLock
  int64_t transferEndOffset = 0;          // transferEndOffsetLock, inclusive
  int64_t totalTransferBytes = 0;         // totalTransferBytesLock
  int64_t transferBytes = 0;              // transferBytesLock
  bool assigned = false;                  // assignedLock
  bool receiving = false;                 // receivingLock
  bool isTransferCompleted = false;       // isTransferCompletedLock
  boost::posix_time::ptime progressTime;  // progressTimeLock; not-a-date-time
  boost::posix_time::ptime requestTime;   // requestTimeLock; not-a-date-time
  std::string integrity;                  // integrityLock
  std::wstring eTag;                      // eTagLock
  std::wstring presignedUrl;              // presignedUrlLock
};

// A slice of a compressed upload: where its compressed data lies in the
// temporary compressed file. Whoever makes the slice fills the three
// properties before the slice's work item is made.
class CCompressFileSlice : public CFileSlice {
 public:
  void SetCompressFilePath(std::wstring value);
  std::wstring GetCompressFilePath() const;
  void SetCompressStartOffset(int64_t value);
  int64_t GetCompressStartOffset() const;
  void SetCompressEndOffset(int64_t value);
  int64_t GetCompressEndOffset() const;

 private:
  mutable record_value::RecordMutex compressFilePathLock;
  mutable record_value::RecordMutex compressStartOffsetLock;
  mutable record_value::RecordMutex compressEndOffsetLock;

  std::wstring compressFilePath;    // compressFilePathLock
  int64_t compressStartOffset = 0;  // compressStartOffsetLock
  int64_t compressEndOffset = 0;    // compressEndOffsetLock, inclusive
};

// A slice of an encrypted upload: its range in the encrypted stream and the
// cipher blocks at its two ends, so that a slice made again continues the
// file's CBC chain exactly as before. The temporary file holding the
// encrypted data belongs to the slice and is removed with it.
class CEncryptFileSlice : public CFileSlice {
 public:
  CEncryptFileSlice() = default;
  ~CEncryptFileSlice() override;

  // Adds "startOffset", "endOffset" and the raw 16-byte blocks "beginning"
  // and "last"; a block value of any other length throws
  // boost::bad_lexical_cast like any malformed value.
  void SetValue(const char* key, const std::string& value) override;

  void SetEncryptFilePath(std::wstring value);
  std::wstring GetEncryptFilePath() const;
  void SetStartOffset(int64_t value);
  int64_t GetStartOffset() const;
  void SetEndOffset(int64_t value);
  int64_t GetEndOffset() const;
  // The block the slice's encryption chains from (the last cipher block
  // before the slice, the file's IV for the first slice).
  void SetBeginning(const uint8_t* block16);
  void SetBeginning(const CipherBlock& block);
  CipherBlock GetBeginning() const;
  // The slice's last cipher block; the next slice chains from it.
  void SetLast(const uint8_t* block16);
  void SetLast(const CipherBlock& block);
  CipherBlock GetLast() const;

 private:
  mutable record_value::RecordMutex encryptFilePathLock;
  mutable record_value::RecordMutex startOffsetLock;
  mutable record_value::RecordMutex endOffsetLock;
  mutable record_value::RecordMutex beginningLock;
  mutable record_value::RecordMutex lastLock;

  std::wstring encryptFilePath;  // encryptFilePathLock
  int64_t startOffset = 0;       // startOffsetLock
  int64_t endOffset = 0;         // endOffsetLock, inclusive
  CipherBlock beginning{};       // beginningLock
  CipherBlock last{};            // lastLock
};

// A block of received data. The bytes are shared with whoever received them
// (never copied) and do not change after construction.
class CDownloadBuffer {
 public:
  CDownloadBuffer(boost::shared_array<char> data, int64_t size) : data(std::move(data)), size(size) {}
  virtual ~CDownloadBuffer() = default;

  boost::shared_array<char> GetData() const { return data; }
  int64_t GetSize() const { return size; }

 private:
  const boost::shared_array<char> data;
  const int64_t size;  // valid bytes in data
};

// One decrypted chunk of a slice with the chunk's last cipher block: the
// block that follows the plain data in the stream, from which the
// decryption of the slice's next chunk chains. The file writer keeps it as
// the slice's current block once the chunk is written.
class CDecryptBuffer : public CDownloadBuffer {
 public:
  CDecryptBuffer(boost::shared_array<char> data, int64_t size, const CipherBlock& chainBlock)
      : CDownloadBuffer(std::move(data), size), chainBlock(chainBlock) {}

  const CipherBlock& GetChainBlock() const { return chainBlock; }

 private:
  const CipherBlock chainBlock;
};

// A slice of a download: received blocks wait in a FIFO until the file
// writer takes them, in the order they arrived.
class CDownloadFileSlice : public CFileSlice {
 public:
  void SetRequested(bool value);
  bool IsRequested() const;
  void ResetErrorCount();
  void IncreaseErrorCount();
  int GetErrorCount() const;
  void SetReceivedSize(int64_t value);
  int64_t GetReceivedSize() const;
  void SetIntegrityType(std::wstring value);
  std::wstring GetIntegrityType() const;
  void SetIntegrityValue(std::wstring value);
  std::wstring GetIntegrityValue() const;

  // Blocks received and not yet written, the one being written included:
  // while it is above zero, the slice's transferred bytes do not yet count
  // everything that arrived.
  size_t GetBufferCount() const;
  // Appends the received block, shared, not copied.
  void AddBuffer(boost::shared_array<char> data, int64_t size);
  // The oldest buffer, left in the queue until the writer has counted it
  // (DropBuffer); empty when there is none.
  boost::shared_ptr<CDownloadBuffer> FrontBuffer() const;
  // The oldest buffers, at most `most`, in their order; like FrontBuffer
  // they stay queued until DropBuffer.
  std::vector<boost::shared_ptr<CDownloadBuffer>> FrontBuffers(size_t most) const;
  // Removes the buffer when it is still the oldest (the queue may have been
  // emptied meanwhile).
  void DropBuffer(const boost::shared_ptr<CDownloadBuffer>& buffer);
  // The oldest buffer, removed from the queue; empty when there is none.
  boost::shared_ptr<CDownloadBuffer> PopBuffer();

  // The digest of the slice's bytes taken as the writer writes them, so
  // that its integrity check need not read them back. Begun afresh by a
  // write at the slice's first byte; a write anywhere but right after the
  // bytes fed (a slice resumed halfway) drops it. Used by the one thread
  // that writes the file only.
  void FeedWrittenBytes(int64_t position, const char* bytes, size_t count, const CRunningDigest::Kind* kind);
  // The value of the slice's bytes when the digest was of that kind and fed
  // with every byte of the slice; empty otherwise (read the file back then).
  std::wstring TakeWrittenDigest(CRunningDigest::Kind kind);

 private:
  std::unique_ptr<CRunningDigest> writtenDigest;  // the writer's
  int64_t writtenDigestBytes = 0;                 // the writer's
  mutable record_value::RecordMutex bufferLock;
  mutable record_value::RecordMutex requestedLock;
  mutable record_value::RecordMutex errorCountLock;
  mutable record_value::RecordMutex receivedSizeLock;
  mutable record_value::RecordMutex integrityTypeLock;
  mutable record_value::RecordMutex integrityValueLock;

  std::deque<boost::shared_ptr<CDownloadBuffer>> buffers;  // bufferLock
  bool requested = false;                                  // requestedLock
  int errorCount = 0;                                      // errorCountLock
  int64_t receivedSize = 0;                                // receivedSizeLock
  std::wstring integrityType;                              // integrityTypeLock
  std::wstring integrityValue;                             // integrityValueLock
};

// A slice of an encrypted download: its received (cipher) blocks are
// written as those of any download; once all are in the partial file a
// decrypt worker reads them back and queues the decrypted chunks here
// (CDecryptBuffer) for the file writer. current is the block from which
// decryption at start + decryptWriteSize chains; next is the slice's last
// cipher block, from which the following slice chains.
class CDecryptFileSlice : public CDownloadFileSlice {
 public:
  // Adds "decryptWriteSize", "isReadyDecrypt" and the raw 16-byte blocks
  // "current" and "next" (any other length throws boost::bad_lexical_cast).
  void SetValue(const char* key, const std::string& value) override;

  void SetCurrent(const uint8_t* block16);
  void SetCurrent(const CipherBlock& block);
  CipherBlock GetCurrent() const;
  void SetNext(const uint8_t* block16);
  void SetNext(const CipherBlock& block);
  CipherBlock GetNext() const;
  void SetDecryptWriteSize(int64_t value);
  void AddDecryptWriteSize(int64_t value);
  int64_t GetDecryptWriteSize() const;
  void SetReadyDecrypt(bool value);
  bool IsReadyDecrypt() const;
  void SetDecrypting(bool value);
  bool IsDecrypting() const;
  void SetDecryptCompleted(bool value);
  bool IsDecryptCompleted() const;

  size_t GetDecryptBufferCount() const;
  void PushDecryptBuffer(boost::shared_ptr<CDecryptBuffer> buffer);
  // Appends the decrypted chunk with a copy of its last cipher block.
  void AddDecryptBuffer(boost::shared_array<char> data, int64_t size, const uint8_t* chainBlock16);
  boost::shared_ptr<CDecryptBuffer> PopDecryptBuffer();

 private:
  mutable record_value::RecordMutex currentLock;
  mutable record_value::RecordMutex nextLock;
  mutable record_value::RecordMutex decryptWriteSizeLock;
  mutable record_value::RecordMutex isReadyDecryptLock;
  mutable record_value::RecordMutex decryptingLock;
  mutable record_value::RecordMutex decryptCompletedLock;

  CipherBlock current{};         // currentLock
  CipherBlock next{};            // nextLock
  int64_t decryptWriteSize = 0;  // decryptWriteSizeLock
  bool isReadyDecrypt = false;   // isReadyDecryptLock
  bool decrypting = false;       // decryptingLock
  bool decryptCompleted = false;  // decryptCompletedLock

  mutable boost::mutex decryptQueueLock;
  std::deque<boost::shared_ptr<CDecryptBuffer>> decryptBuffers;  // decryptQueueLock
};
