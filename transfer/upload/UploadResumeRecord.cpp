#include "transfer/upload/UploadResumeRecord.h"

#include <algorithm>
#include <limits>
#include <map>

#include "common/BoundedJson.h"
#include "common/JsonValue.h"

namespace {

// The slices read so far, by start, to refuse one that overlaps another:
// two restored slices over the same bytes would have the schedule send
// them twice, or count a range complete on the strength of another slice.
class SliceRanges {
 public:
  bool Overlaps(int64_t start, int64_t end) const {
    auto it = ranges.upper_bound(end);
    if (it == ranges.begin()) return false;
    return std::prev(it)->second >= start;
  }
  void Add(int64_t start, int64_t end) { ranges[start] = end; }

 private:
  std::map<int64_t, int64_t> ranges;
};

// The slice [start, start + sliceSize) inside the file; false when it starts
// past the end of a non-empty file.
bool SliceInsideFile(int64_t start, const UploadResumeIdentity& file, UploadResumeSlice& slice) {
  if (start < 0 || (start >= file.fileSize && start != 0)) return false;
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

void ReadParts(const WJsonValue& parts, const UploadResumeIdentity& file, UploadResumeRecord& record) {
  SliceRanges ranges;
  for (const WJsonValue& part : parts.GetArray()) {
    const int partNum = WJsonValueToInt(WJsonMember(part, L"partNum"), 0);
    if (partNum < 1) continue;  // parts count from 1
    if (static_cast<int64_t>(partNum - 1) > std::numeric_limits<int64_t>::max() / file.sliceSize) continue;
    UploadResumeSlice slice;
    if (!SliceInsideFile(static_cast<int64_t>(partNum - 1) * file.sliceSize, file, slice)) continue;
    if (ranges.Overlaps(slice.startOffset, slice.endOffset)) continue;
    const uint64_t length = SliceLength(slice, file);
    slice.heldBytes = std::min(WJsonValueToUint64(WJsonMember(part, L"size"), 0), length);
    slice.completed = slice.heldBytes == length;
    slice.eTag = WJsonValueToWString(WJsonMember(part, L"eTag"), std::wstring());
    ranges.Add(slice.startOffset, slice.endOffset);
    record.slices.push_back(std::move(slice));
  }
}

void ReadSliceList(const WJsonValue& list, const UploadResumeIdentity& file, UploadResumeRecord& record) {
  SliceRanges ranges;
  for (const WJsonValue& entry : list.GetArray()) {
    const uint64_t start = WJsonValueToUint64(WJsonMember(entry, L"transferStartOffset"), 0);
    if (start > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) continue;
    UploadResumeSlice slice;
    if (!SliceInsideFile(static_cast<int64_t>(start), file, slice)) continue;
    if (ranges.Overlaps(slice.startOffset, slice.endOffset)) continue;
    const uint64_t length = SliceLength(slice, file);
    slice.heldBytes = std::min(WJsonValueToUint64(WJsonMember(entry, L"totalTransferBytes"), 0), length);
    // A slice counts as complete only when it holds all its bytes: with
    // another slice size than the server's, its mark may speak for fewer.
    slice.completed = WJsonValueToBool(WJsonMember(entry, L"transferCompleted"), false) && slice.heldBytes == length;
    ranges.Add(slice.startOffset, slice.endOffset);
    record.slices.push_back(std::move(slice));
  }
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
