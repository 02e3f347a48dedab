#pragma once
// The file record of a job once the file is being moved: the destination
// name and folder, the slice size and the slice list, the bytes done, the
// server that serves the file, the status flags, four times, the server's
// custom values and the file's error texts, with the rules by which the
// schedule threads pick the next slice, find gaps, count a file complete and
// reset it.
//
// Only the upload and download records derive from it; it is never made on
// its own. A record is shared through boost::shared_ptr by the file list,
// the job manager, the schedule, transfer and writer threads at once. Every
// property has its own reader-writer lock: getters take it shared and return
// a copy, setters take it exclusive.
//
// Lock order. An operation that holds several of the record's locks takes
// them in this order, so that no two operations can wait on each other:
//   sliceSize, transferBytes, allSlicesCreated, isTransferStart,
//   isShouldTransferPass, isTransferCompleted, isTransferCancel,
//   isTransferError, isTransferPass, errorReporting, sourceChecked,
//   isSignalAttachFileCompleted, slice list, isSendMFTCompletedFile,
//   rescanSlices, fillHoles,
// then, one at a time, the base record's locks (fileSize, isFolder,
// isCrypt...) and the locks of single slices. Derived records keep to it;
// a record that packs other records (the merged upload) takes its own locks
// before theirs.
#include <cstdint>
#include <map>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/locks.hpp>

#include "transfer/model/FileInfo.h"
#include "transfer/model/FileSlice.h"
#include "transfer/model/RecordValue.h"

class CTransferFileInfo : public CFileInfo {
 public:
  using FileSliceMap = std::map<int64_t, boost::shared_ptr<CFileSlice>>;
  using CustomValueMap = std::map<std::wstring, std::wstring>;

  ~CTransferFileInfo() override = default;

  // The base keys, then this record's (see the .cpp); wide texts from UTF-8,
  // flags from "0"/"1", times in milliseconds, "customValue" through
  // SetCustomValue. A text that does not convert throws
  // boost::bad_lexical_cast.
  void SetValue(const char* key, const char* value) override;

  // Inserts the slice under its start offset (an existing entry of that
  // offset stays and the slice is dropped), then joins completed, sealed
  // neighbours.
  virtual void AddFileSlice(boost::shared_ptr<CFileSlice> slice);
  // Upload form: the slices from the first one on run without a gap, are all
  // assigned or completed, and the last one reaches the end of the file (the
  // encrypted end for an encrypted record). True for an empty file or a
  // folder.
  virtual bool IsFileSliceListComplete();
  // Takes the slices' counted bytes back from transferBytes, clears the
  // slices' counters and flags and empties the list.
  virtual void ClearFileSlices();
  // Hands every slice that is not completed out again.
  virtual void ResetIncompleteFileSlices();
  // Returns a cancelled, failed or passed record to waiting; slices stay.
  virtual void ResetTransferState();

  void SetNewFileName(std::wstring value);
  std::wstring GetNewFileName() const;
  void SetFolderName(std::wstring value);
  std::wstring GetFolderName() const;
  void SetSliceSize(int64_t value);
  int64_t GetSliceSize() const;
  // sliceSize, or when it is not above 0 the length of the first slice that
  // has not absorbed neighbours (0 when there is none).
  int64_t GetEffectiveSliceSize() const;

  void SetTransferBytes(uint64_t value);
  void AddTransferBytes(uint64_t value);
  // Never goes below 0.
  void SubtractTransferBytes(uint64_t value);
  uint64_t GetTransferBytes() const;

  void SetServerHost(std::wstring value);
  std::wstring GetServerHost() const;
  void SetServerId(std::wstring value);
  std::wstring GetServerId() const;
  void SetServerGroupId(std::wstring value);
  std::wstring GetServerGroupId() const;
  void SetServerLatitude(std::wstring value);
  std::wstring GetServerLatitude() const;
  void SetServerLongitude(std::wstring value);
  std::wstring GetServerLongitude() const;

  void SetScheduling(bool value);
  bool IsScheduling() const;
  void SetAllSlicesCreated(bool value);
  bool IsAllSlicesCreated() const;
  void SetShouldTransferPass(bool value);
  bool IsShouldTransferPass() const;
  void SetTransferStart(bool value);
  bool IsTransferStart() const;
  void SetTransferCompleted(bool value);
  bool IsTransferCompleted() const;
  void SetSourceChecked(bool value);
  bool IsSourceChecked() const;
  void SetSignalAttachFileCompleted(bool value);
  bool IsSignalAttachFileCompleted() const;
  // True exactly once per file: when all slices are created and completed
  // and the closing request has not been triggered yet.
  bool TrySignalAttachFileCompleted();
  void SetTransferCancel(bool value);
  bool IsTransferCancel() const;
  void SetTransferError(bool value);
  bool IsTransferError() const;
  // True only when the flag changes from clear to set.
  bool SetTransferPass(bool value);
  bool IsTransferPass() const;
  // Stores the value and returns the one before, in one step.
  bool SetErrorReporting(bool value);
  void SetSendMFTStartedFile(bool value);
  bool IsSendMFTStartedFile() const;
  void SetSendMFTCompletedFile(bool value);
  bool IsSendMFTCompletedFile() const;
  void SetFirstTransferCompleted(bool value);
  bool IsFirstTransferCompleted() const;
  void SetRescanSlices(bool value);
  void SetFillHoles(bool value);
  void SetNeedNewTransfer(bool value);
  bool IsNeedNewTransfer() const;

  void SetStartTime(const boost::posix_time::ptime& value);
  boost::posix_time::ptime GetStartTime() const;
  void SetTransferStartTime(const boost::posix_time::ptime& value);
  boost::posix_time::ptime GetTransferStartTime() const;
  void SetTotalTransferTime(const boost::posix_time::time_duration& value);
  void SetTotalTransferTimeMs(int64_t milliseconds);
  boost::posix_time::time_duration GetTotalTransferTime() const;
  void SetFileTransferTime(const boost::posix_time::time_duration& value);
  void SetFileTransferTimeMs(int64_t milliseconds);
  boost::posix_time::time_duration GetFileTransferTime() const;

  // Adds the server's values: a JSON object's members (values as text), or
  // text that is not JSON under the name "customValue"; other JSON and the
  // empty text add nothing. Entries of the same name are replaced.
  void SetCustomValue(const std::wstring& text);
  CustomValueMap GetCustomValue() const;
  std::wstring GetCustomValueItem(const std::wstring& name) const;
  // Compact JSON object of string members; "{}" for an empty map.
  std::wstring GetCustomValueJson() const;

  // The job manager's per-file error report: the error record's formatted
  // code, message and title (each under its own lock), and isTransferError.
  void SetErrorTexts(std::wstring code, std::wstring message, std::wstring title);
  std::wstring GetErrorCode() const;
  std::wstring GetErrorMessage() const;
  std::wstring GetErrorTitle() const;

  // ---- slice list ----
  boost::shared_ptr<CFileSlice> FindFileSlice(int64_t offset) const;
  // The slice at that position in offset order; empty when out of range.
  boost::shared_ptr<CFileSlice> GetFileSliceAt(int position) const;
  int GetFileSliceCount() const;
  boost::shared_ptr<CFileSlice> GetLastFileSlice() const;
  // A slice to hand out again: the first one that is neither completed nor
  // assigned, up to the first gap. Once a walk finds none it stops looking
  // until ResetIncompleteFileSlices.
  boost::shared_ptr<CFileSlice> GetNextFileSlice();
  // Where the next new slice starts: the first gap while holes are looked
  // for, else behind the last slice (0 for an empty list).
  int64_t GetNextSliceOffset();
  // False until all slices are created; then true when every slice is done.
  bool IsAllFileSlicesCompleted() const;
  // Whether the slice covering the offset is completed (false when none).
  bool IsFileRangeCompleted(int64_t offset) const;
  // Joins each completed, sealed slice into the completed, sealed slice that
  // ends right before it; the run takes over the absorbed slice's last
  // cipher block (encrypted uploads and decrypting downloads).
  void MergeCompletedFileSlices();
  // Drops the slices and the byte count and clears the transfer flags (see
  // the .cpp for what stays), all in one step.
  void ResetTransfer();
  // Runs work(const FileSliceMap&) with the slice-list lock held
  // exclusively: the state store reads isCombined and sets isSealed of the
  // file's slices there, while no slice is added, removed or joined. work
  // may take the store's locks (never the reverse) but no lock of this
  // record.
  template <class Work>
  auto WithFileSlicesLocked(Work work) {
    boost::unique_lock<record_value::RecordMutex> lock(fileSliceListLock);
    return work(static_cast<const FileSliceMap&>(fileSlices));
  }

 protected:
  CTransferFileInfo() = default;

  // With fileSliceListLock held exclusive.
  void MergeCompletedFileSlicesLocked();

  // Shared with the derived records, which implement their own forms of the
  // slice operations; see the lock order above.
  mutable record_value::RecordMutex sliceSizeLock;
  mutable record_value::RecordMutex fileSliceListLock;
  mutable record_value::RecordMutex rescanSlicesLock;
  mutable record_value::RecordMutex fillHolesLock;
  int64_t sliceSize = 0;     // sliceSizeLock
  FileSliceMap fileSlices;   // fileSliceListLock; keyed by transferStartOffset
  bool rescanSlices = true;  // rescanSlicesLock
  bool fillHoles = true;     // fillHolesLock

 private:
  mutable record_value::RecordMutex newFileNameLock;
  mutable record_value::RecordMutex folderNameLock;
  mutable record_value::RecordMutex transferBytesLock;
  mutable record_value::RecordMutex serverHostLock;
  mutable record_value::RecordMutex serverIdLock;
  mutable record_value::RecordMutex serverGroupIdLock;
  mutable record_value::RecordMutex serverLatitudeLock;
  mutable record_value::RecordMutex serverLongitudeLock;
  mutable record_value::RecordMutex schedulingLock;
  mutable record_value::RecordMutex allSlicesCreatedLock;
  mutable record_value::RecordMutex isShouldTransferPassLock;
  mutable record_value::RecordMutex isTransferStartLock;
  mutable record_value::RecordMutex isTransferCompletedLock;
  mutable record_value::RecordMutex sourceCheckedLock;
  mutable record_value::RecordMutex isSignalAttachFileCompletedLock;
  mutable record_value::RecordMutex isTransferCancelLock;
  mutable record_value::RecordMutex isTransferErrorLock;
  mutable record_value::RecordMutex isTransferPassLock;
  mutable record_value::RecordMutex errorReportingLock;
  mutable record_value::RecordMutex isSendMFTStartedFileLock;
  mutable record_value::RecordMutex isSendMFTCompletedFileLock;
  mutable record_value::RecordMutex startTimeLock;
  mutable record_value::RecordMutex transferStartTimeLock;
  mutable record_value::RecordMutex totalTransferTimeLock;
  mutable record_value::RecordMutex fileTransferTimeLock;
  mutable record_value::RecordMutex customValueLock;
  mutable record_value::RecordMutex errorCodeLock;
  mutable record_value::RecordMutex errorMessageLock;
  mutable record_value::RecordMutex errorTitleLock;
  mutable record_value::RecordMutex isFirstTransferCompletedLock;
  mutable record_value::RecordMutex needNewTransferLock;

  std::wstring newFileName;                          // newFileNameLock
  std::wstring folderName;                           // folderNameLock
  uint64_t transferBytes = 0;                        // transferBytesLock
  std::wstring serverHost;                           // serverHostLock
  std::wstring serverId;                             // serverIdLock
  std::wstring serverGroupId;                        // serverGroupIdLock
  std::wstring serverLatitude;                       // serverLatitudeLock
  std::wstring serverLongitude;                      // serverLongitudeLock
  bool scheduling = false;                           // schedulingLock
  bool allSlicesCreated = false;                     // allSlicesCreatedLock
  bool isShouldTransferPass = false;                 // isShouldTransferPassLock
  bool isTransferStart = false;                      // isTransferStartLock
  bool isTransferCompleted = false;                  // isTransferCompletedLock
  bool sourceChecked = false;                        // sourceCheckedLock
  bool isSignalAttachFileCompleted = false;          // isSignalAttachFileCompletedLock
  bool isTransferCancel = false;                     // isTransferCancelLock
  bool isTransferError = false;                      // isTransferErrorLock
  bool isTransferPass = false;                       // isTransferPassLock
  bool errorReporting = false;                       // errorReportingLock
  bool isSendMFTStartedFile = false;                 // isSendMFTStartedFileLock
  bool isSendMFTCompletedFile = false;               // isSendMFTCompletedFileLock
  boost::posix_time::ptime startTime;                // startTimeLock; not-a-date-time
  boost::posix_time::ptime transferStartTime;        // transferStartTimeLock
  boost::posix_time::time_duration totalTransferTime;  // totalTransferTimeLock; 0
  boost::posix_time::time_duration fileTransferTime;   // fileTransferTimeLock; 0
  CustomValueMap customValue;                        // customValueLock
  std::wstring errorCode;                            // errorCodeLock
  std::wstring errorMessage;                         // errorMessageLock
  std::wstring errorTitle;                           // errorTitleLock
  bool isFirstTransferCompleted = true;              // isFirstTransferCompletedLock
  bool needNewTransfer = true;                       // needNewTransferLock
};
