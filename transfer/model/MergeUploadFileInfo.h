#pragma once
// The single record of a merged upload: many small files packed one after
// another into one byte stream, cut into merge slices that each carry the
// pieces of several files (see MergeFileSlice.h). The record's fileSize is
// the length of the stream packed so far.
//
// Packing is done by the merged-upload schedule thread only. While it packs
// it holds this record's sliceSize (shared), slice list and rescanSlices
// (exclusive), in the record lock order, and then calls the small file's own
// locked operations; the small file is never this record.
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <map>

#include "transfer/model/MergeFileSlice.h"
#include "transfer/model/UploadFileInfo.h"

class CMergeUploadFileInfo : public CUploadFileInfo {
 public:
  // Most pieces one merge slice carries; the slice is sealed at this count.
  static constexpr int kMaxPiecesPerSlice = 100;

  CMergeUploadFileInfo() = default;

  // Packs the next piece of the small file into the open merge slice (or a
  // new one) and returns that slice. finished tells whether the whole file
  // is packed now; the caller calls again for the same file until it is.
  // A returned slice that is sealed is to be sent. Each piece also becomes
  // an assigned slice of the small file. Empty when file is null, this
  // record or sliceSize is not above 0.
  boost::shared_ptr<CMergeFileSlice> AddFileToMergeSlice(const boost::shared_ptr<CTransferFileInfo>& file,
                                                         bool& finished);

  // A merge slice is as long as its pieces make it (a slice sealed by its
  // piece count is shorter than the slice size), so its part number is not
  // its offset over the slice size: each slice is numbered when it is made,
  // 1, 2, ... in the order they are made. 0 for an offset where no slice
  // was made.
  int64_t PartNumberAt(int64_t offset) const override;

 private:
  // Where the next piece goes: an existing slice (chosen), or a new one at
  // newStart with newRoom bytes of room.
  struct SliceChoice {
    boost::shared_ptr<CFileSlice> chosen;
    bool makeNew = false;
    int64_t newStart = 0;
    int64_t newRoom = 0;
  };
  // The steps of AddFileToMergeSlice; the Locked ones run under its
  // sliceSize, slice list and rescanSlices locks.
  SliceChoice ChooseSliceLocked();
  // Packs the file's next piece into slice and gives the file that piece as
  // an assigned slice of its own; sets finished when the file is all packed.
  static void PackPiece(CMergeFileSlice& slice, const boost::shared_ptr<CTransferFileInfo>& file, bool& finished);
  // The record's stream length, the piece-count seal and a new slice's entry
  // and part number.
  void RecordPackedSliceLocked(const boost::shared_ptr<CMergeFileSlice>& slice, const SliceChoice& choice);

  mutable record_value::RecordMutex partNumberLock;  // a leaf: nothing is taken under it
  std::map<int64_t, int64_t> partNumbers;            // partNumberLock; slice start to part number
};
