#pragma once
// The file records of an upload job: what the upload side of the server
// protocol returns for a file (its path on the server, the multipart upload
// id and its parts' ETags, skip and folder-tree answers) and the check that
// the source file is unchanged. CCompressFileInfo marks a file of a
// compressed transfer and adds nothing.
//
// Shared like every transfer record (see TransferFileInfo.h); each property
// has its own lock unless it is marked plain, and plain members belong to
// the upload schedule thread.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "transfer/model/RecordValue.h"
#include "transfer/model/TransferFileInfo.h"

class CUploadFileInfo : public CTransferFileInfo {
 public:
  CUploadFileInfo() = default;
  ~CUploadFileInfo() override = default;

  // The transfer record's keys, then "dropId", "serverFilePath",
  // "rootFolderName" and "uploadId" (UTF-8 text).
  void SetValue(const char* key, const char* value) override;
  // The transfer record's form, then the part ETags are dropped too.
  void ClearFileSlices() override;
  // The transfer record's form, and the list starts at 0: a file is closed
  // only when every byte of it went out or was held by the server.
  bool IsFileSliceListComplete() override;

  void SetDropId(std::string value);
  std::string GetDropId() const;
  void SetServerFilePath(std::wstring value);
  std::wstring GetServerFilePath() const;
  // The same text, shared and never changed (a new path is a new text):
  // the job's sessions hold this one copy rather than one each. Never null.
  std::shared_ptr<const std::wstring> GetServerFilePathText() const;
  void SetRootFolderName(std::wstring value);
  std::wstring GetRootFolderName() const;
  void SetSkip(bool value);
  bool IsSkip() const;
  void SetUploadId(std::wstring value);
  std::wstring GetUploadId() const;
  void SetPageFileFlag(bool value);
  bool IsPageFileFlag() const;
  // Plain: set from the announcement answer before the slices are sent.
  void SetSaveFolderTree(bool value) { saveFolderTree = value; }
  bool IsSaveFolderTree() const { return saveFolderTree; }

  // Stores the ETag of the part that starts at the offset (part offset /
  // sliceSize + 1), replacing an earlier one. False, and nothing stored,
  // for a non-zero offset while sliceSize is not above 0.
  bool AddPartETag(int64_t offset, const std::wstring& eTag);
  // The number of the part that starts at the offset: offset / sliceSize +
  // 1 (1 for offset 0); 0 when it cannot be told (no slice size).
  virtual int64_t PartNumberAt(int64_t offset) const;
  // Compact JSON array of {"index": part, "eTag": text} in part order,
  // leaving out empty ETags; empty text when none is left.
  std::wstring GetPartETagsJson() const;

  // True when the source file is missing, has another size than fileSize or
  // cannot be examined; always false for a folder.
  bool IsSourceFileChanged() const;

  // Plain: the upload schedule's count of failed opens of the source file.
  int openFailCount = 0;

 private:
  mutable record_value::RecordMutex dropIdLock;
  mutable record_value::RecordMutex serverFilePathLock;
  mutable record_value::RecordMutex rootFolderNameLock;
  mutable record_value::RecordMutex skipLock;
  mutable record_value::RecordMutex uploadIdLock;
  mutable record_value::RecordMutex pageFileFlagLock;
  mutable record_value::RecordMutex partETagsLock;

  std::string dropId;                  // dropIdLock
  std::shared_ptr<const std::wstring> serverFilePath = std::make_shared<const std::wstring>();  // serverFilePathLock
  std::wstring rootFolderName;         // rootFolderNameLock
  bool skip = false;                   // skipLock
  std::wstring uploadId;               // uploadIdLock
  bool pageFileFlag = false;           // pageFileFlagLock
  bool saveFolderTree = true;          // plain
  std::map<int, std::wstring> partETags;  // partETagsLock; part number to ETag
};

// A file of a compressed transfer; the file list's factory sets isCompress.
class CCompressFileInfo : public CUploadFileInfo {};
