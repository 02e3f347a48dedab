#include "transfer/model/MergeUploadFileInfo.h"

#include <algorithm>

#include "transfer/model/RecordValue.h"

namespace {

using namespace record_value;

}  // namespace

int64_t CMergeUploadFileInfo::PartNumberAt(int64_t offset) const {
  ReadLock guard(partNumberLock);
  const auto it = partNumbers.find(offset);
  return it == partNumbers.end() ? 0 : it->second;
}

CMergeUploadFileInfo::SliceChoice CMergeUploadFileInfo::ChooseSliceLocked() {
  // A slice handed back (or a gap) first, else the open last slice, else a
  // new slice behind the last one.
  SliceChoice choice;
  choice.newRoom = sliceSize;
  if (rescanSlices) {
    bool first = true;
    int64_t previousEnd = 0;
    for (const auto& [start, slice] : fileSlices) {
      if (!first && start != previousEnd + 1) {
        choice.makeNew = true;
        choice.newStart = previousEnd + 1;
        // The gap's own length bounds what fits: more would overlap the
        // slice behind it in the stream.
        choice.newRoom = std::min(sliceSize, start - choice.newStart);
        return choice;
      }
      if (!slice->IsTransferCompleted() && !slice->IsAssigned()) {
        choice.chosen = slice;
        return choice;
      }
      previousEnd = slice->GetTransferEndOffset();
      first = false;
    }
    rescanSlices = false;
  }
  if (fileSlices.empty()) {
    choice.makeNew = true;
    return choice;
  }
  const auto& last = fileSlices.rbegin()->second;
  if (last->IsTransferCompleted() || last->IsAssigned()) {
    choice.makeNew = true;
    choice.newStart = last->GetTransferEndOffset() + 1;
  } else {
    choice.chosen = last;
  }
  return choice;
}

void CMergeUploadFileInfo::PackPiece(CMergeFileSlice& slice, const boost::shared_ptr<CTransferFileInfo>& file,
                                     bool& finished) {
  file->SetNewFileName(file->GetFileName());
  const int64_t fileSize = file->GetFileSize();
  const int64_t start = file->GetNextSliceOffset();
  const int64_t room = slice.GetFreeSpace();
  const int64_t end = slice.GetTransferEndOffset();
  // Emptiness is told by the data packed, not by the room left: a slice
  // sealed by its piece count may hold empty files only.
  const bool empty = slice.GetPackedSize() == 0;
  const int64_t position = empty ? end : end + 1;
  const auto giveFileSlice = [&file](int64_t from, int64_t to) {
    auto piece = boost::shared_ptr<CFileSlice>(new CFileSlice);
    piece->SetTransferStartOffset(from);
    piece->SetTransferEndOffset(to);
    piece->SetAssigned(true);
    file->AddFileSlice(piece);
  };
  const auto pack = [&](int64_t n) {
    slice.AddSubMergeFileSlice(*file, start, start + n - 1, position);
    slice.SetTransferEndOffset(empty ? end + n - 1 : end + n);
    giveFileSlice(start, start + n - 1);
  };

  if (slice.isSealed) {
    // A sealed slice handed out again takes nothing more, not even an empty
    // file: it is sent as it was, and the file goes into the next slice.
  } else if (fileSize <= 0) {
    slice.AddSubMergeFileSlice(*file, 0, 0, position);
    giveFileSlice(0, 0);
    finished = true;
  } else if (start >= fileSize) {
    finished = true;  // nothing of the file is left to pack
  } else if (room + start > fileSize) {
    const int64_t n = fileSize - start;
    pack(n);
    slice.SetFreeSpace(room - n);
    finished = true;
  } else if (room > 0) {
    pack(room);
    slice.SetFreeSpace(0);
    slice.isSealed = true;
    finished = start + room == fileSize;
  }
}

void CMergeUploadFileInfo::RecordPackedSliceLocked(const boost::shared_ptr<CMergeFileSlice>& slice,
                                                   const SliceChoice& choice) {
  // The record's size is one past the last byte of the stream.
  if (slice->GetPackedSize() > 0) {
    const int64_t streamEnd = slice->GetTransferEndOffset() + 1;
    if (streamEnd > GetFileSize()) SetFileSize(streamEnd);
  }
  if (slice->GetSubMergeFilePieceCount() >= kMaxPiecesPerSlice) {
    slice->SetFreeSpace(0);
    slice->isSealed = true;
  }
  if (choice.makeNew) {
    fileSlices.emplace(choice.newStart, slice);
    WriteLock numberGuard(partNumberLock);
    const int64_t part = static_cast<int64_t>(partNumbers.size()) + 1;
    partNumbers.emplace(choice.newStart, part);
  }
  MergeCompletedFileSlicesLocked();
}

boost::shared_ptr<CMergeFileSlice> CMergeUploadFileInfo::AddFileToMergeSlice(
    const boost::shared_ptr<CTransferFileInfo>& file, bool& finished) {
  finished = false;
  if (!file || file.get() == this) return {};
  // In the record lock order: sliceSize, slice list, rescanSlices.
  ReadLock sizeGuard(sliceSizeLock);
  if (sliceSize <= 0) return {};
  WriteLock listGuard(fileSliceListLock);
  WriteLock rescanGuard(rescanSlicesLock);

  const SliceChoice choice = ChooseSliceLocked();
  boost::shared_ptr<CMergeFileSlice> slice;
  if (choice.makeNew) {
    slice = boost::shared_ptr<CMergeFileSlice>(new CMergeFileSlice);
    // Start and end at the same offset: the end is only a placeholder until
    // data is packed.
    slice->SetTransferStartOffset(choice.newStart);
    slice->SetTransferEndOffset(choice.newStart);
    slice->SetFreeSpace(choice.newRoom);
  } else {
    slice = boost::dynamic_pointer_cast<CMergeFileSlice>(choice.chosen);
    if (!slice) return {};  // not a slice of a merged stream
  }
  PackPiece(*slice, file, finished);
  RecordPackedSliceLocked(slice, choice);
  return slice;
}
