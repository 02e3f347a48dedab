/*
 * Keeps the pieces of small files that make up one slice of a merged stream, hands out their bytes
 * and describes them as JSON. Pieces sit in a map keyed by merge offset, and walking the map and
 * then each group gives stream order. Reading resumes from a position stored in each piece, so a
 * slice must be rewound before it is sent again from its start.
 */
#include "transfer/model/MergeFileSlice.h"

#include <algorithm>

#include "common/JsonValue.h"
#include "common/VeloLogFile.h"
#include "transfer/model/TransferFileInfo.h"
#include "transfer/model/RecordValue.h"

namespace {

using namespace record_value;

// Passing the allocator makes the value copy the text, so the document does not depend on the
// piece's strings.
WJsonValue WideString(const std::wstring& text, WJsonDocument::AllocatorType& allocator) {
  return WJsonValue(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

// Reads the rest of the piece's share, up to wanted bytes, into out. Returns
// the bytes read or -1 on any open or read failure or early end of file.
int64_t ReadPiece(CSubMergeFileSlice& piece, char* out, int64_t wanted) {
  // The end offset is inclusive, hence the + 1: a piece from 100 to 199 with 40 bytes read has 60
  // left.
  const int64_t share = std::min(piece.endOffset - piece.startOffset - piece.readPosition + 1, wanted);
  if (share <= 0) return 0;
  CVeloLogFile file;
  const velo::platform::FileAccount reader =
      piece.sourceAccount ? *piece.sourceAccount : velo::platform::FileAccount::Service();
  if (!file.OpenAsAccount(piece.filePath, _O_BINARY | _O_RDONLY, reader)) return -1;
  if (file.Seek(piece.startOffset + piece.readPosition) != piece.startOffset + piece.readPosition) return -1;
  int64_t done = 0;
  while (done < share) {
    // The cap of 1 GiB keeps the count within int.
    const int chunk = static_cast<int>(std::min<int64_t>(share - done, 1 << 30));
    const int n = file.Read(out + done, chunk);
    // A file shorter than its piece changed after packing; its bytes
    // cannot be sent as the manifest announces them.
    if (n <= 0) return -1;
    done += n;
    // Advances with each chunk, so a later failure leaves the piece partly read until it is
    // rewound.
    piece.readPosition += n;
  }
  return done;
}

}  // namespace

void CMergeFileSlice::SetFreeSpace(int64_t value) {
  WriteLock guard(freeSpaceLock);
  freeSpace = value;
}

int64_t CMergeFileSlice::GetFreeSpace() const {
  ReadLock guard(freeSpaceLock);
  return freeSpace;
}

void CMergeFileSlice::AddSubMergeFileSlice(const CTransferFileInfo& file, int64_t startOffset, int64_t endOffset,
                                           int64_t mergeOffset) {
  auto piece = boost::shared_ptr<CSubMergeFileSlice>(new CSubMergeFileSlice);
  piece->uniqueId = file.GetUniqueId();
  piece->filePath = file.GetFilePath();
  piece->sourceAccount = file.GetSourceAccountRef();
  piece->fileName = file.GetFileName();
  piece->fileSize = file.GetFileSize();
  piece->startOffset = startOffset;
  piece->endOffset = endOffset;
  piece->mergeOffset = mergeOffset;
  piece->folderName = file.GetFolderName();
  piece->isFolder = file.IsFolder();
  WriteLock guard(pieceMapLock);
  // An empty file takes no room in the stream, so the piece after it can have the same offset; the
  // vector keeps both in the order added.
  pieces[mergeOffset].push_back(std::move(piece));
}

int CMergeFileSlice::ReadMergeData(char* buffer, int64_t position, int size) {
  if (!buffer) return -1;
  if (size <= 0) return 0;
  ReadLock guard(pieceMapLock);
  // The group holding position: the last one that starts at or before it.
  auto group = pieces.upper_bound(position);
  // Position only picks the first group; the place inside a piece comes from its readPosition, so
  // calls must follow on without gaps. With pieces of 500 and 300 bytes at 0 and 500, reading 600
  // bytes from 0 takes 500 and 100; the next call at 600 steps back to group 500 and takes the
  // other 200.
  if (group != pieces.begin()) --group;
  int64_t placed = 0;
  for (; group != pieces.end() && placed < size; ++group) {
    for (const auto& piece : group->second) {
      // An empty file is packed with offsets 0 to 0, which would count as one byte and fail the
      // read.
      if (piece->fileSize == 0) continue;
      const int64_t n = ReadPiece(*piece, buffer + placed, size - placed);
      if (n < 0) return -1;
      placed += n;
      if (placed == size) break;
    }
  }
  return static_cast<int>(placed);
}

void CMergeFileSlice::RewindSubMergeFileSlices() {
  WriteLock guard(pieceMapLock);
  for (auto& [offset, group] : pieces) {
    for (auto& piece : group) piece->readPosition = 0;
  }
}

// Copies the map but shares the pieces, so a change to a piece shows in both.
CMergeFileSlice::SubMergeFileSliceMap CMergeFileSlice::GetSubMergeFileSlices() const {
  ReadLock guard(pieceMapLock);
  return pieces;
}

int CMergeFileSlice::GetSubMergeFileSliceCount() const {
  ReadLock guard(pieceMapLock);
  return static_cast<int>(pieces.size());
}

int CMergeFileSlice::GetSubMergeFilePieceCount() const {
  ReadLock guard(pieceMapLock);
  size_t count = 0;
  for (const auto& [offset, group] : pieces) count += group.size();
  return static_cast<int>(count);
}

int64_t CMergeFileSlice::GetPackedSize() const {
  ReadLock guard(pieceMapLock);
  int64_t size = 0;
  for (const auto& [offset, group] : pieces) {
    for (const auto& piece : group) {
      // Without the size test an empty file's 0 to 0 range would add one byte.
      if (piece->fileSize > 0) size += piece->endOffset - piece->startOffset + 1;
    }
  }
  return size;
}

std::wstring CMergeFileSlice::GetMergeFileInfoJson() const {
  WJsonDocument document;
  document.SetArray();
  auto& allocator = document.GetAllocator();
  {
    ReadLock guard(pieceMapLock);
    for (const auto& [offset, group] : pieces) {
      for (const auto& piece : group) {
        WJsonValue entry(rapidjson::kObjectType);
        entry.AddMember(L"fileName", WideString(piece->fileName, allocator), allocator);
        entry.AddMember(L"fileSize", WJsonValue(static_cast<int64_t>(piece->fileSize)), allocator);
        entry.AddMember(L"startOffset", WJsonValue(static_cast<int64_t>(piece->startOffset)), allocator);
        entry.AddMember(L"endOffset", WJsonValue(static_cast<int64_t>(piece->endOffset)), allocator);
        entry.AddMember(L"mergeOffset", WJsonValue(static_cast<int64_t>(piece->mergeOffset)), allocator);
        entry.AddMember(L"subFolder", WideString(piece->folderName, allocator), allocator);
        entry.AddMember(L"isFolder", WJsonValue(piece->isFolder), allocator);
        document.PushBack(entry, allocator);
      }
    }
  }
  return WJsonToText(document);
}
