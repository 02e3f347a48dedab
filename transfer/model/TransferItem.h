#pragma once
// Work items of a job's transfer-item queue: one slice of one file, handed
// from the schedule thread to one transfer thread. Upload items also carry
// the open descriptor of the data to send and, for compressed and encrypted
// uploads, where that slice's data lies in its temporary file.
//
// Ownership: items are held through boost::shared_ptr. An item shares
// ownership of its file record and slice, so a slice that its file record
// drops (or a file the list drops) while the item waits in the queue stays
// alive until the transfer thread is done with the item. An upload item owns
// its descriptor and closes it when destroyed; it deletes a temporary file
// only through RemoveTempFile, or when destroyed as an encrypted item that
// owns its slice's file (ownsTempFile).
// Concurrency: no lock. An item is filled before it is queued and then used
// by the one thread that popped it.
#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include <boost/shared_ptr.hpp>

#include "platform/FileAccount.h"

class CFileInfo;
class CFileSlice;

class CTransferItem {
 public:
  // A work item (type 1) with no file, slice or range yet.
  CTransferItem() = default;
  // type 0 makes the stop marker that ends one transfer thread.
  explicit CTransferItem(int32_t type) : type(type) {}
  virtual ~CTransferItem() = default;
  CTransferItem(const CTransferItem&) = delete;
  CTransferItem& operator=(const CTransferItem&) = delete;

  int32_t GetType() const { return type; }
  void SetType(int32_t value) { type = value; }

  void SetUniqueId(std::string value) { uniqueId = std::move(value); }
  std::string GetUniqueId() const { return uniqueId; }

  void SetFileInfo(boost::shared_ptr<CFileInfo> value) { fileInfo = std::move(value); }
  const boost::shared_ptr<CFileInfo>& GetFileInfo() const { return fileInfo; }
  void SetFileSlice(boost::shared_ptr<CFileSlice> value) { fileSlice = std::move(value); }
  const boost::shared_ptr<CFileSlice>& GetFileSlice() const { return fileSlice; }

  // The slice's range in the file, both ends inclusive.
  void SetStartOffset(int64_t value) { startOffset = value; }
  int64_t GetStartOffset() const { return startOffset; }
  void SetEndOffset(int64_t value) { endOffset = value; }
  int64_t GetEndOffset() const { return endOffset; }

 private:
  int32_t type = 1;  // 1 work, 0 stop marker
  std::string uniqueId;
  boost::shared_ptr<CFileInfo> fileInfo;
  boost::shared_ptr<CFileSlice> fileSlice;
  int64_t startOffset = 0;
  int64_t endOffset = 0;
};

class CUploadTransferItem : public CTransferItem {
 public:
  CUploadTransferItem() = default;
  ~CUploadTransferItem() override;

  // Opens path for binary reading (closing a descriptor opened before) and
  // remembers the path. The open is made with the account's rights: a
  // source a page named with its requester's, the service's own files with
  // the service's. False when it cannot be opened; the item then holds no
  // descriptor.
  bool OpenFile(const std::wstring& path,
                const velo::platform::FileAccount& account = velo::platform::FileAccount::Service());
  // The errno of the last OpenFile that failed; 0 after one that opened.
  int GetOpenError() const { return openError; }
  // The descriptor (-1 when closed); filePath receives the path it was
  // opened on. The item keeps owning the descriptor.
  int GetFileHandle(std::wstring& filePath) const;
  // Moves the descriptor to fileOffset + sliceOffset from the start of the
  // file. False when no descriptor is open, the position would be negative
  // or not representable, or the seek fails.
  virtual bool Seek(int64_t fileOffset, int64_t sliceOffset);
  // Closes the descriptor when open; the item then holds -1.
  void CloseFile();

 private:
  int fileHandle = -1;
  int openError = 0;
  std::wstring filePath;
};

// Filled by the schedule from the item's compressed slice before queuing.
class CCompressTransferItem : public CUploadTransferItem {
 public:
  CCompressTransferItem() = default;

  // When tempFilePath names an existing file: closes the descriptor and
  // deletes the file. File-system errors are ignored.
  void RemoveTempFile();

  std::wstring tempFilePath;        // the temporary file of compressed data
  int64_t compressStartOffset = 0;  // the slice's data in that file,
  int64_t compressEndOffset = 0;    // both ends inclusive
};

// Filled by the schedule from the item's encrypted slice before queuing.
class CEncryptTransferItem : public CUploadTransferItem {
 public:
  CEncryptTransferItem() = default;
  // With ownsTempFile, removes the temporary file as RemoveTempFile does.
  ~CEncryptTransferItem() override;

  // As CCompressTransferItem::RemoveTempFile.
  void RemoveTempFile();

  std::wstring tempFilePath;  // the slice's temporary encrypted-data file
  // Set by the schedule, which made the file for this item alone: an item
  // that goes unsent (its file passed over, a retry dropped by a stopping
  // queue, work still queued when the job ends) takes the file with it.
  bool ownsTempFile = false;
  int64_t encryptStartOffset = 0;  // the slice's range in the encrypted
  int64_t encryptEndOffset = 0;    // stream, both ends inclusive
  std::array<uint8_t, 16> beginning{};  // cipher block the slice chains from
  std::array<uint8_t, 16> last{};       // the slice's last cipher block
};
