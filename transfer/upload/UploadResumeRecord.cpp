#include "transfer/upload/UploadResumeRecord.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "common/BoundedJson.h"
#include "common/JsonValue.h"

namespace {

// A slice's first byte read from the record; false for a value that names
// no byte of a file: missing, negative, fractional or out of range. (A
// lenient read turns those into 0, and a slice claimed at 0 then keeps the
// file's first bytes from ever being sent.)
bool ReadStart(const WJsonValue& value, int64_t& start) {
  constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
  const uint64_t read = WJsonValueToUint64(value, kNone);
  if (read > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
  start = static_cast<int64_t>(read);
  return true;
}

// The slice [start, start + sliceSize) inside the file; false unless it is
// one of the tiles that cover the file from 0 in steps of the slice size.
// The schedule cuts the slices the server lacks on that grid: a restored
// slice off it would leave bytes before it unsent (nothing cuts a slice
// that ends inside another) or overlap the slices cut around it.
bool SliceOnFileGrid(int64_t start, const UploadResumeIdentity& file, UploadResumeSlice& slice) {
  if (start < 0 || (start >= file.fileSize && start != 0) || start % file.sliceSize != 0) return false;
  slice.startOffset = start;
  if (file.fileSize == 0) {
    slice.endOffset = 0;
    return true;
  }
  const int64_t room = file.fileSize - 1 - start;  // bytes after start
  slice.endOffset = start + std::min(room, file.sliceSize - 1);
  return true;
}

// Bytes the slice can hold: its length, 0 for the slice of an empty file.
uint64_t SliceLength(const UploadResumeSlice& slice, const UploadResumeIdentity& file) {
  return file.fileSize == 0 ? 0 : static_cast<uint64_t>(slice.endOffset - slice.startOffset + 1);
}

// The slices read, by start. On the grid two slices overlap only when they
// start at the same byte; the record then says two things of one range and
// neither is trusted: the range is sent again.
class TiledSlices {
 public:
  void Add(UploadResumeSlice slice) {
    const int64_t start = slice.startOffset;
    if (doubled.count(start) != 0) return;
    if (slices.erase(start) != 0) {
      doubled.insert(start);
      return;
    }
    slices.emplace(start, std::move(slice));
  }
  // The slices kept, led by an unsent one at 0 when the record has none
  // there: the schedule fills the gaps between slices and after the last
  // one, never one before the first.
  void MoveTo(const UploadResumeIdentity& file, UploadResumeRecord& record) {
    if (!slices.empty() && slices.begin()->first != 0) {
      UploadResumeSlice first;
      SliceOnFileGrid(0, file, first);
      record.slices.push_back(std::move(first));
    }
    for (auto& [start, slice] : slices) record.slices.push_back(std::move(slice));
  }

 private:
  std::map<int64_t, UploadResumeSlice> slices;
  std::set<int64_t> doubled;
};

void ReadParts(const WJsonValue& parts, const UploadResumeIdentity& file, UploadResumeRecord& record) {
  TiledSlices tiles;
  for (const WJsonValue& part : parts.GetArray()) {
    const int partNum = WJsonValueToInt(WJsonMember(part, L"partNum"), 0);
    if (partNum < 1) continue;  // parts count from 1
    if (static_cast<int64_t>(partNum - 1) > std::numeric_limits<int64_t>::max() / file.sliceSize) continue;
    UploadResumeSlice slice;
    if (!SliceOnFileGrid(static_cast<int64_t>(partNum - 1) * file.sliceSize, file, slice)) continue;
    const uint64_t length = SliceLength(slice, file);
    slice.heldBytes = std::min(WJsonValueToUint64(WJsonMember(part, L"size"), 0), length);
    slice.completed = slice.heldBytes == length;
    slice.eTag = WJsonValueToWString(WJsonMember(part, L"eTag"), std::wstring());
    tiles.Add(std::move(slice));
  }
  tiles.MoveTo(file, record);
}

void ReadSliceList(const WJsonValue& list, const UploadResumeIdentity& file, UploadResumeRecord& record) {
  TiledSlices tiles;
  for (const WJsonValue& entry : list.GetArray()) {
    int64_t start = 0;
    UploadResumeSlice slice;
    if (!ReadStart(WJsonMember(entry, L"transferStartOffset"), start) || !SliceOnFileGrid(start, file, slice))
      continue;
    const uint64_t length = SliceLength(slice, file);
    slice.heldBytes = std::min(WJsonValueToUint64(WJsonMember(entry, L"totalTransferBytes"), 0), length);
    // A slice counts as complete only when it holds all its bytes: with
    // another slice size than the server's, its mark may speak for fewer.
    slice.completed = WJsonValueToBool(WJsonMember(entry, L"transferCompleted"), false) && slice.heldBytes == length;
    tiles.Add(std::move(slice));
  }
  tiles.MoveTo(file, record);
}

}  // namespace

UploadResumeRecord ReadUploadResumeRecord(const std::wstring& text, const UploadResumeIdentity& file) {
  UploadResumeRecord record;
  WJsonDocument document;
  if (!ParseBoundedWJson(text, document)) return record;
  if (file.sliceSize < 1 || file.fileSize < 0) {
    record.form = UploadResumeRecord::Form::kOther;
    return record;
  }
  if (document.IsArray()) {
    record.form = UploadResumeRecord::Form::kParts;
    ReadParts(document, file, record);
    return record;
  }
  record.form = UploadResumeRecord::Form::kOther;
  if (!document.IsObject()) return record;
  const WJsonValue& size = WJsonMember(document, L"fileSize");
  if (WJsonValueToString(WJsonMember(document, L"transferId"), std::string()) != file.transferId ||
      WJsonValueToWString(WJsonMember(document, L"fileName"), std::wstring()) != file.fileName ||
      WJsonValueToUint64(size, 0) != static_cast<uint64_t>(file.fileSize))
    return record;
  record.form = UploadResumeRecord::Form::kObject;
  const WJsonValue& list = WJsonMember(document, L"fileSliceList");
  record.hasSliceList = list.IsArray();
  if (record.hasSliceList) ReadSliceList(list, file, record);
  return record;
}
