#pragma once
// What the transfer server says it already holds of a file, read from the
// resume text of its getFileInfo answer: either a resume object (the slices
// the server holds or has begun, for one transfer, name and size) or a
// parts list (numbered parts with their ETags, from multipart uploads).
//
// Reading is separate from applying (CUploadScheduleThread::RestoreResumeInfo)
// so that the text, which comes from outside, is checked in one place:
// parsed with a depth bound; only slices that tile the file from 0 in steps
// of its slice size are kept (a start that is missing, negative, off that
// grid or past the end drops its slice, and so does a start named twice),
// so the bytes of every dropped range are sent again; a record that keeps
// no slice at 0 gets an unsent one there; held bytes are kept inside their
// slice. No exception leaves the reader.
#include <cstdint>
#include <string>
#include <vector>

struct UploadResumeSlice {
  int64_t startOffset = 0;  // first byte
  int64_t endOffset = 0;    // last byte, inside the file (0 for an empty file)
  uint64_t heldBytes = 0;   // bytes the server holds, at most the slice's length
  bool completed = false;
  std::wstring eTag;        // parts list only
};

struct UploadResumeRecord {
  enum class Form {
    kBroken,   // not JSON, or nested too deep
    kParts,    // a parts list
    kObject,   // a resume object for this transfer, name and size
    kOther,    // a resume object for another file, or not an object
  };
  Form form = Form::kBroken;
  // A resume object without a slice list: the file starts from nothing.
  bool hasSliceList = false;
  std::vector<UploadResumeSlice> slices;  // by start
};

// The file the record must match.
struct UploadResumeIdentity {
  std::string transferId;
  std::wstring fileName;
  int64_t fileSize = 0;
  int64_t sliceSize = 0;  // the file's slice size (above 0)
};

// Reads text (UTF-8, non-empty) for the file, in place and slice by slice:
// no document of the whole record is held beside the slices kept. Never
// throws.
UploadResumeRecord ReadUploadResumeRecord(std::string text, const UploadResumeIdentity& file);
