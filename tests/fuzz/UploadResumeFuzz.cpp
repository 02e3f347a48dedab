// libFuzzer target for the server's upload resume text: any text must be
// read without a crash, and every slice it yields lies inside the file,
// holds no more than its length and overlaps no other.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "transfer/upload/UploadResumeRecord.h"
#include "tests/fuzz/JobStack.h"

static int FuzzOne(const uint8_t* data, size_t size) {
  // The bytes as a server sent them, invalid sequences and NULs included.
  const std::string text(reinterpret_cast<const char*>(data), size);
  // A file of 3,000,000 bytes in 1 MiB slices, and an empty one.
  for (const UploadResumeIdentity& file : {UploadResumeIdentity{"job-1", L"report.bin", 3000000, 1048576},
                                           UploadResumeIdentity{"job-1", L"report.bin", 0, 1048576}}) {
    const UploadResumeRecord record = ReadUploadResumeRecord(text, file);
    if (record.form != UploadResumeRecord::Form::kParts && record.form != UploadResumeRecord::Form::kObject &&
        !record.slices.empty())
      std::abort();
    std::vector<std::pair<int64_t, int64_t>> ranges;
    for (const UploadResumeSlice& slice : record.slices) {
      if (slice.startOffset < 0 || slice.endOffset < slice.startOffset) std::abort();
      if (file.fileSize > 0 && slice.endOffset >= file.fileSize) std::abort();
      if (file.fileSize == 0 && (slice.startOffset != 0 || slice.endOffset != 0)) std::abort();
      const uint64_t length = file.fileSize == 0 ? 0 : static_cast<uint64_t>(slice.endOffset - slice.startOffset + 1);
      if (slice.heldBytes > length) std::abort();
      for (const auto& [start, end] : ranges)
        if (slice.startOffset <= end && slice.endOffset >= start) std::abort();
      ranges.emplace_back(slice.startOffset, slice.endOffset);
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return RunOnJobStack(FuzzOne, data, size);
}
