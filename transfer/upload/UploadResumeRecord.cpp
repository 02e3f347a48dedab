#include "transfer/upload/UploadResumeRecord.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "common/JsonValue.h"
#include "common/StreamedJson.h"

namespace {

// A slice's first byte read from the record; false for a value that names
// no byte of a file: missing, negative, fractional or out of range. (A
// lenient read turns those into 0, and a slice claimed at 0 then keeps the
// file's first bytes from ever being sent.)
bool ReadStart(const JsonValue& value, int64_t& start) {
  constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
  const uint64_t read = JsonValueToUint64(value, kNone);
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

// One part of a parts list.
void ReadPart(const JsonValue& part, const UploadResumeIdentity& file, TiledSlices& tiles) {
  const int partNum = JsonValueToInt(JsonMember(part, "partNum"), 0);
  if (partNum < 1) return;  // parts count from 1
  if (static_cast<int64_t>(partNum - 1) > std::numeric_limits<int64_t>::max() / file.sliceSize) return;
  UploadResumeSlice slice;
  if (!SliceOnFileGrid(static_cast<int64_t>(partNum - 1) * file.sliceSize, file, slice)) return;
  const uint64_t length = SliceLength(slice, file);
  slice.heldBytes = std::min(JsonValueToUint64(JsonMember(part, "size"), 0), length);
  slice.completed = slice.heldBytes == length;
  slice.eTag = JsonValueToWString(JsonMember(part, "eTag"), std::wstring());
  tiles.Add(std::move(slice));
}

// One slice object of a resume object's slice list.
void ReadListedSlice(const JsonValue& entry, const UploadResumeIdentity& file, TiledSlices& tiles) {
  int64_t start = 0;
  UploadResumeSlice slice;
  if (!ReadStart(JsonMember(entry, "transferStartOffset"), start) || !SliceOnFileGrid(start, file, slice)) return;
  const uint64_t length = SliceLength(slice, file);
  slice.heldBytes = std::min(JsonValueToUint64(JsonMember(entry, "totalTransferBytes"), 0), length);
  // A slice counts as complete only when it holds all its bytes: with
  // another slice size than the server's, its mark may speak for fewer.
  slice.completed = JsonValueToBool(JsonMember(entry, "transferCompleted"), false) && slice.heldBytes == length;
  tiles.Add(std::move(slice));
}

}  // namespace

UploadResumeRecord ReadUploadResumeRecord(std::string text, const UploadResumeIdentity& file) {
  UploadResumeRecord record;
  const bool usable = file.sliceSize >= 1 && file.fileSize >= 0;
  // Slices are read as the text goes by; whether they apply is known at
  // its end (an object names its transfer, file and size anywhere).
  StreamedJsonText parsed;
  TiledSlices tiles;
  const bool read = ParseStreamedJson(text, "fileSliceList", {"transferId", "fileName", "fileSize"}, parsed,
                                      [&](const JsonValue& element) {
                                        if (!usable) return;
                                        if (parsed.root == StreamedJsonText::Root::kArray)
                                          ReadPart(element, file, tiles);
                                        else
                                          ReadListedSlice(element, file, tiles);
                                      });
  if (!read) return record;
  if (!usable) {
    record.form = UploadResumeRecord::Form::kOther;
    return record;
  }
  if (parsed.root == StreamedJsonText::Root::kArray) {
    record.form = UploadResumeRecord::Form::kParts;
    tiles.MoveTo(file, record);
    return record;
  }
  record.form = UploadResumeRecord::Form::kOther;
  if (parsed.root != StreamedJsonText::Root::kObject) return record;
  const JsonDocument& head = parsed.head;
  if (JsonValueToString(JsonMember(head, "transferId"), std::string()) != file.transferId ||
      JsonValueToWString(JsonMember(head, "fileName"), std::wstring()) != file.fileName ||
      JsonValueToUint64(JsonMember(head, "fileSize"), 0) != static_cast<uint64_t>(file.fileSize))
    return record;
  record.form = UploadResumeRecord::Form::kObject;
  record.hasSliceList = parsed.streamedIsArray;
  if (record.hasSliceList) tiles.MoveTo(file, record);
  return record;
}
