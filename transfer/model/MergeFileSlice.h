#pragma once
// A slice of a merged upload: a range of the one byte stream into which many
// small files are packed, with the pieces of those files that it carries and
// the manifest that tells the server which file each range belongs to.
//
// Made and filled by the merged-upload record's packer; read by the one
// transfer thread that sends it. Locks: freeSpaceLock guards the free space,
// pieceMapLock the pieces; no operation holds both. ReadMergeData advances
// the pieces' read positions under the shared lock, which is sound because
// only the sending thread reads a slice at a time.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "platform/FileAccount.h"
#include "transfer/model/FileSlice.h"
#include "transfer/model/RecordValue.h"

class CTransferFileInfo;

// One piece: a byte range of one source file and where it starts in the
// merged stream. Copied from the file record when packed.
class CSubMergeFileSlice {
 public:
  std::string GetUniqueId() const { return uniqueId; }

  std::string uniqueId;
  std::wstring filePath;    // read from when the slice is sent
  // With these rights (null: the service's own), as the file record's.
  std::shared_ptr<const velo::platform::FileAccount> sourceAccount;
  std::wstring fileName;
  int64_t fileSize = 0;
  int64_t startOffset = 0;  // in the source file
  int64_t endOffset = 0;    // in the source file, inclusive
  int64_t mergeOffset = 0;  // in the merged stream
  int64_t readPosition = 0;  // bytes of the piece already read into bodies
  std::wstring folderName;
  bool isFolder = false;
};

class CMergeFileSlice : public CFileSlice {
 public:
  using SubMergeFileSliceMap = std::map<int64_t, std::vector<boost::shared_ptr<CSubMergeFileSlice>>>;

  // Room still free in the slice, in bytes.
  void SetFreeSpace(int64_t value);
  int64_t GetFreeSpace() const;

  // Adds a piece of the record's file (its identity copied now) at the
  // merge offset, behind the pieces already there.
  void AddSubMergeFileSlice(const CTransferFileInfo& file, int64_t startOffset, int64_t endOffset,
                            int64_t mergeOffset);

  // Places up to size bytes of the merged stream, from position on, into
  // buffer, continuing where the previous call stopped. Returns the bytes
  // placed (fewer only when the pieces run out), or -1 when a source file
  // cannot be opened or read or ends before its piece does.
  int ReadMergeData(char* buffer, int64_t position, int size);
  // Back to the start of every piece, for the next attempt.
  void RewindSubMergeFileSlices();

  SubMergeFileSliceMap GetSubMergeFileSlices() const;
  // Groups of pieces (distinct merge offsets).
  int GetSubMergeFileSliceCount() const;
  // Pieces, counting each empty file.
  int GetSubMergeFilePieceCount() const;
  // Bytes of file data packed (empty files count nothing).
  int64_t GetPackedSize() const;
  // The manifest: a compact JSON array, one object per piece in stream
  // order, "[]" for none.
  std::wstring GetMergeFileInfoJson() const;

 private:
  mutable record_value::RecordMutex freeSpaceLock;
  mutable record_value::RecordMutex pieceMapLock;

  int64_t freeSpace = 0;        // freeSpaceLock
  SubMergeFileSliceMap pieces;  // pieceMapLock; keyed by merge offset
};
