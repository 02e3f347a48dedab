// Properties, stored-text restore and custom values of the transfer file
// record; the slice-list rules are in TransferFileInfoSlices.cpp.
#include "transfer/model/TransferFileInfo.h"

#include <cstring>
#include <typeinfo>

#include <boost/lexical_cast.hpp>

#include "common/StringConvert.h"
#include "common/BoundedJson.h"
#include "transfer/model/FileRecordKeys.h"
#include "transfer/model/RecordValue.h"

namespace {

using namespace record_value;

}  // namespace

// Restores the record's fields from key and text pairs and gives other threads locked access to
// them. A restored pair goes to the base record first, is then converted from text, and ends in
// the same public setters that running code uses, so restoring follows the same locking. Plain
// accessors pass one field and its own mutex to Read or Write, while updates that depend on the
// old value hold the exclusive lock across both steps. ResetTransferState clears flags one lock at
// a time and keeps progress; ResetTransfer holds fourteen locks together and drops the slices too.
void CTransferFileInfo::SetValue(const char* key, const char* value) {
  // The base record receives the pair before the null check below, so it also sees a null key and
  // keys that match no branch here.
  CFileInfo::SetValue(key, value);
  if (!key) return;
  // A null value is handled like an empty text from here on; for a wide text field that means the
  // field is emptied.
  const std::string text = value ? value : "";
  if (Is(key, KEY_NEW_FILE_NAME)) {
    SetNewFileName(Utf8ToWide(text));
  } else if (Is(key, KEY_FOLDER_NAME)) {
    SetFolderName(Utf8ToWide(text));
  } else if (Is(key, KEY_SLICE_SIZE)) {
    // A stored size of 0 or less is kept as it is; GetEffectiveSliceSize then takes the length
    // from the slices instead.
    SetSliceSize(ToInt64(text));
  } else if (Is(key, KEY_TRANSFER_BYTES)) {
    // Replaces the count rather than adding to it, so restoring the same pair twice gives the same
    // result.
    SetTransferBytes(ToUint64(text));
  } else if (Is(key, KEY_SERVER_HOST)) {
    SetServerHost(Utf8ToWide(text));
  } else if (Is(key, KEY_SERVER_ID)) {
    SetServerId(Utf8ToWide(text));
  } else if (Is(key, KEY_SERVER_GROUP_ID)) {
    SetServerGroupId(Utf8ToWide(text));
  } else if (Is(key, KEY_SERVER_LATITUDE)) {
    SetServerLatitude(Utf8ToWide(text));
  } else if (Is(key, KEY_SERVER_LONGITUDE)) {
    SetServerLongitude(Utf8ToWide(text));
  } else if (Is(key, KEY_IS_SHOULD_TRANSFER_PASS)) {
    SetShouldTransferPass(ToFlag(text));
  } else if (Is(key, KEY_IS_TRANSFER_START)) {
    SetTransferStart(ToFlag(text));
  } else if (Is(key, KEY_IS_TRANSFER_COMPLETED)) {
    SetTransferCompleted(ToFlag(text));
  } else if (Is(key, KEY_IS_SIGNAL_ATTACH_FILE_COMPLETED)) {
    SetSignalAttachFileCompleted(ToFlag(text));
  } else if (Is(key, KEY_IS_TRANSFER_CANCEL)) {
    SetTransferCancel(ToFlag(text));
  } else if (Is(key, KEY_IS_TRANSFER_ERROR)) {
    // Sets the flag alone; the error code, message and title have no key here and keep what they
    // held.
    SetTransferError(ToFlag(text));
  } else if (Is(key, KEY_IS_SEND_MFT_STARTED_FILE)) {
    SetSendMFTStartedFile(ToFlag(text));
  } else if (Is(key, KEY_IS_SEND_MFT_COMPLETED_FILE)) {
    SetSendMFTCompletedFile(ToFlag(text));
  } else if (Is(key, KEY_TOTAL_TRANSFER_TIME)) {
    SetTotalTransferTimeMs(ToInt64(text));
  } else if (Is(key, KEY_FILE_TRANSFER_TIME)) {
    SetFileTransferTimeMs(ToInt64(text));
  } else if (Is(key, KEY_CUSTOM_VALUE)) {
    // Unlike the other branches this one merges into what is already stored. The object text from
    // GetCustomValueJson can be passed back in here.
    SetCustomValue(Utf8ToWide(text));
  } else if (Is(key, KEY_IS_FIRST_TRANSFER_COMPLETED)) {
    // The field starts out true, so a record whose stored data lacks this key reads as completed
    // once.
    SetFirstTransferCompleted(ToFlag(text));
  }
}

// Text setters take their argument by value, so a caller's copy is made before the lock is
// requested and is then moved on.
void CTransferFileInfo::SetNewFileName(std::wstring value) { Write(newFileNameLock, newFileName, std::move(value)); }
std::wstring CTransferFileInfo::GetNewFileName() const { return Read(newFileNameLock, newFileName); }
void CTransferFileInfo::SetFolderName(std::wstring value) { Write(folderNameLock, folderName, std::move(value)); }
std::wstring CTransferFileInfo::GetFolderName() const { return Read(folderNameLock, folderName); }
void CTransferFileInfo::SetSliceSize(int64_t value) { Write(sliceSizeLock, sliceSize, value); }
int64_t CTransferFileInfo::GetSliceSize() const { return Read(sliceSizeLock, sliceSize); }

void CTransferFileInfo::SetTransferBytes(uint64_t value) { Write(transferBytesLock, transferBytes, value); }
// Reading and adding happen under one exclusive lock. With a separate get and set, two threads
// that each add 50 to 100 could both read 100 and leave 150 instead of 200.
void CTransferFileInfo::AddTransferBytes(uint64_t value) {
  WriteLock guard(transferBytesLock);
  transferBytes += value;
}
void CTransferFileInfo::SubtractTransferBytes(uint64_t value) {
  // An unsigned count that wrapped would show the file as far beyond done.
  WriteLock guard(transferBytesLock);
  // The comparison has to come before the subtraction because an unsigned difference cannot be
  // negative. With 200 counted, taking back 300 gives 0 and taking back 50 gives 150.
  transferBytes = value > transferBytes ? 0 : transferBytes - value;
}
uint64_t CTransferFileInfo::GetTransferBytes() const { return Read(transferBytesLock, transferBytes); }

void CTransferFileInfo::SetServerHost(std::wstring value) { Write(serverHostLock, serverHost, std::move(value)); }
std::wstring CTransferFileInfo::GetServerHost() const { return Read(serverHostLock, serverHost); }
void CTransferFileInfo::SetServerId(std::wstring value) { Write(serverIdLock, serverId, std::move(value)); }
std::wstring CTransferFileInfo::GetServerId() const { return Read(serverIdLock, serverId); }
void CTransferFileInfo::SetServerGroupId(std::wstring value) {
  Write(serverGroupIdLock, serverGroupId, std::move(value));
}
std::wstring CTransferFileInfo::GetServerGroupId() const { return Read(serverGroupIdLock, serverGroupId); }
void CTransferFileInfo::SetServerLatitude(std::wstring value) {
  Write(serverLatitudeLock, serverLatitude, std::move(value));
}
std::wstring CTransferFileInfo::GetServerLatitude() const { return Read(serverLatitudeLock, serverLatitude); }
void CTransferFileInfo::SetServerLongitude(std::wstring value) {
  Write(serverLongitudeLock, serverLongitude, std::move(value));
}
std::wstring CTransferFileInfo::GetServerLongitude() const { return Read(serverLongitudeLock, serverLongitude); }

void CTransferFileInfo::SetScheduling(bool value) { Write(schedulingLock, scheduling, value); }
bool CTransferFileInfo::IsScheduling() const { return Read(schedulingLock, scheduling); }
// Opens the gate for IsAllFileSlicesCompleted and TrySignalAttachFileCompleted, which return false
// until it is set. Set it only once the last slice is in the list: with two of three slices listed
// and both done, they would already report the whole file as done.
void CTransferFileInfo::SetAllSlicesCreated(bool value) { Write(allSlicesCreatedLock, allSlicesCreated, value); }
bool CTransferFileInfo::IsAllSlicesCreated() const { return Read(allSlicesCreatedLock, allSlicesCreated); }
void CTransferFileInfo::SetShouldTransferPass(bool value) {
  Write(isShouldTransferPassLock, isShouldTransferPass, value);
}
bool CTransferFileInfo::IsShouldTransferPass() const { return Read(isShouldTransferPassLock, isShouldTransferPass); }
void CTransferFileInfo::SetTransferStart(bool value) { Write(isTransferStartLock, isTransferStart, value); }
bool CTransferFileInfo::IsTransferStart() const { return Read(isTransferStartLock, isTransferStart); }
void CTransferFileInfo::SetTransferCompleted(bool value) {
  Write(isTransferCompletedLock, isTransferCompleted, value);
}
bool CTransferFileInfo::IsTransferCompleted() const { return Read(isTransferCompletedLock, isTransferCompleted); }
void CTransferFileInfo::SetSourceChecked(bool value) { Write(sourceCheckedLock, sourceChecked, value); }
bool CTransferFileInfo::IsSourceChecked() const { return Read(sourceCheckedLock, sourceChecked); }
// TrySignalAttachFileCompleted sets this flag itself when it succeeds; clearing it here lets that
// call succeed again.
void CTransferFileInfo::SetSignalAttachFileCompleted(bool value) {
  Write(isSignalAttachFileCompletedLock, isSignalAttachFileCompleted, value);
}
bool CTransferFileInfo::IsSignalAttachFileCompleted() const {
  return Read(isSignalAttachFileCompletedLock, isSignalAttachFileCompleted);
}
void CTransferFileInfo::SetTransferCancel(bool value) { Write(isTransferCancelLock, isTransferCancel, value); }
bool CTransferFileInfo::IsTransferCancel() const { return Read(isTransferCancelLock, isTransferCancel); }
void CTransferFileInfo::SetTransferError(bool value) { Write(isTransferErrorLock, isTransferError, value); }
bool CTransferFileInfo::IsTransferError() const { return Read(isTransferErrorLock, isTransferError); }

bool CTransferFileInfo::SetTransferPass(bool value) {
  WriteLock guard(isTransferPassLock);
  // Worked out before the old value is overwritten. Clear to set gives true, a second set gives
  // false, and clearing gives false, so of several threads passing true at once one gets true.
  const bool changedToSet = value && !isTransferPass;
  isTransferPass = value;
  return changedToSet;
}
bool CTransferFileInfo::IsTransferPass() const { return Read(isTransferPassLock, isTransferPass); }

// Here the first caller to pass true gets false back, the reverse of SetTransferPass, because the
// result is the old value and not the change.
bool CTransferFileInfo::SetErrorReporting(bool value) {
  WriteLock guard(errorReportingLock);
  const bool previous = errorReporting;
  errorReporting = value;
  return previous;
}

void CTransferFileInfo::SetSendMFTStartedFile(bool value) {
  Write(isSendMFTStartedFileLock, isSendMFTStartedFile, value);
}
bool CTransferFileInfo::IsSendMFTStartedFile() const { return Read(isSendMFTStartedFileLock, isSendMFTStartedFile); }
void CTransferFileInfo::SetSendMFTCompletedFile(bool value) {
  Write(isSendMFTCompletedFileLock, isSendMFTCompletedFile, value);
}
bool CTransferFileInfo::IsSendMFTCompletedFile() const {
  return Read(isSendMFTCompletedFileLock, isSendMFTCompletedFile);
}
void CTransferFileInfo::SetFirstTransferCompleted(bool value) {
  Write(isFirstTransferCompletedLock, isFirstTransferCompleted, value);
}
bool CTransferFileInfo::IsFirstTransferCompleted() const {
  return Read(isFirstTransferCompletedLock, isFirstTransferCompleted);
}
// GetNextFileSlice clears this flag after a full walk without a free slice and returns empty at
// once while it is clear; setting it makes the next call walk the list again.
void CTransferFileInfo::SetRescanSlices(bool value) { Write(rescanSlicesLock, rescanSlices, value); }
// GetNextSliceOffset clears this flag once it finds no gap. With slices 0-99 and 200-299, it
// returns 100 while the flag is set and 300 while it is clear.
void CTransferFileInfo::SetFillHoles(bool value) { Write(fillHolesLock, fillHoles, value); }
// Starts out true, and neither reset function changes it.
void CTransferFileInfo::SetNeedNewTransfer(bool value) { Write(needNewTransferLock, needNewTransfer, value); }
bool CTransferFileInfo::IsNeedNewTransfer() const { return Read(needNewTransferLock, needNewTransfer); }

void CTransferFileInfo::SetStartTime(const boost::posix_time::ptime& value) { Write(startTimeLock, startTime, value); }
// Gives not-a-date-time until a start has been stored, so check for that before calculating with
// the result.
boost::posix_time::ptime CTransferFileInfo::GetStartTime() const { return Read(startTimeLock, startTime); }
void CTransferFileInfo::SetTransferStartTime(const boost::posix_time::ptime& value) {
  Write(transferStartTimeLock, transferStartTime, value);
}
boost::posix_time::ptime CTransferFileInfo::GetTransferStartTime() const {
  return Read(transferStartTimeLock, transferStartTime);
}
void CTransferFileInfo::SetTotalTransferTime(const boost::posix_time::time_duration& value) {
  Write(totalTransferTimeLock, totalTransferTime, value);
}
void CTransferFileInfo::SetTotalTransferTimeMs(int64_t milliseconds) {
  // 1500 ms becomes 1500000 microseconds, that is 1.5 s. The product must fit in int64_t.
  SetTotalTransferTime(boost::posix_time::microseconds(milliseconds * 1000));
}
boost::posix_time::time_duration CTransferFileInfo::GetTotalTransferTime() const {
  return Read(totalTransferTimeLock, totalTransferTime);
}
void CTransferFileInfo::SetFileTransferTime(const boost::posix_time::time_duration& value) {
  Write(fileTransferTimeLock, fileTransferTime, value);
}
void CTransferFileInfo::SetFileTransferTimeMs(int64_t milliseconds) {
  SetFileTransferTime(boost::posix_time::microseconds(milliseconds * 1000));
}
boost::posix_time::time_duration CTransferFileInfo::GetFileTransferTime() const {
  return Read(fileTransferTimeLock, fileTransferTime);
}

// Builds the new entries in a local map and merges them at the end, so parsing runs without
// customValueLock and readers see the members of one text appear together. For example, {"a":"1"}
// adds a, a text the parser refuses is kept whole, and [1,2] adds nothing.
void CTransferFileInfo::SetCustomValue(const std::wstring& text) {
  if (text.empty()) return;
  // The server's answer is outside input: parsed with bounded nesting.
  WJsonDocument document;
  CustomValueMap added;
  if (!ParseBoundedWJson(text, document)) {
    // The name is fixed, so a later refused text replaces an earlier one.
    added[L"customValue"] = text;
  } else if (document.IsObject()) {
    for (auto it = document.MemberBegin(); it != document.MemberEnd(); ++it) {
      // Assigning through the index lets the last of several members with the same name win.
      added[WJsonValueToWString(it->name, std::wstring())] = WJsonValueToWString(it->value, std::wstring());
    }
  }
  // Valid JSON other than an object, and an object without members, end here without taking the
  // exclusive lock.
  if (added.empty()) return;
  WriteLock guard(customValueLock);
  // Names missing from the new text keep their values: a=1, b=2 merged with b=3 gives a=1, b=3.
  for (auto& [name, value] : added) customValue[name] = std::move(value);
}

CTransferFileInfo::CustomValueMap CTransferFileInfo::GetCustomValue() const {
  return Read(customValueLock, customValue);
}

std::wstring CTransferFileInfo::GetCustomValueItem(const std::wstring& name) const {
  ReadLock guard(customValueLock);
  // A lookup that does not insert, as only the shared lock is held. The caller cannot tell a
  // missing name from a stored empty value.
  const auto it = customValue.find(name);
  return it == customValue.end() ? std::wstring() : it->second;
}

std::wstring CTransferFileInfo::GetCustomValueJson() const {
  WJsonDocument document;
  // A new document is JSON null; this makes an empty map come out as an object.
  document.SetObject();
  auto& allocator = document.GetAllocator();
  {
    // The inner block limits the lock to copying the entries; the text is produced after its
    // release.
    ReadLock guard(customValueLock);
    for (const auto& [name, value] : customValue) {
      // Passing the allocator makes the document copy the characters, so it does not depend on the
      // map once the lock is gone. The explicit length keeps any embedded null characters.
      WJsonValue n(name.data(), static_cast<rapidjson::SizeType>(name.size()), allocator);
      WJsonValue v(value.data(), static_cast<rapidjson::SizeType>(value.size()), allocator);
      // AddMember does not look for duplicates; the map's unique keys rule them out.
      document.AddMember(n, v, allocator);
    }
  }
  return WJsonToText(document);
}

void CTransferFileInfo::SetErrorTexts(std::wstring code, std::wstring message, std::wstring title) {
  Write(errorCodeLock, errorCode, std::move(code));
  Write(errorMessageLock, errorMessage, std::move(message));
  Write(errorTitleLock, errorTitle, std::move(title));
  // Raised last, so a thread that sees the flag go up finds the three texts stored. The four
  // writes are separate steps, so a reader in between can get a new code with an old message.
  SetTransferError(true);
}
// The resets clear the error flag but not these texts, so ask IsTransferError whether they still
// apply.
std::wstring CTransferFileInfo::GetErrorCode() const { return Read(errorCodeLock, errorCode); }
std::wstring CTransferFileInfo::GetErrorMessage() const { return Read(errorMessageLock, errorMessage); }
std::wstring CTransferFileInfo::GetErrorTitle() const { return Read(errorTitleLock, errorTitle); }

// Each call takes and releases one lock, so no lock order matters, but another thread can see the
// record half cleared. The slice size, byte count, completed flag, should-pass flag and source
// check stay, which lets the transfer go on from where it stood.
void CTransferFileInfo::ResetTransferState() {
  SetScheduling(false);
  SetTransferStart(false);
  SetSignalAttachFileCompleted(false);
  SetTransferCancel(false);
  SetTransferError(false);
  {
    WriteLock guard(isTransferPassLock);
    isTransferPass = false;
  }
  SetErrorReporting(false);
  SetSendMFTCompletedFile(false);
  // Closes the gate again: completion checks return false until the slices are once more declared
  // all created.
  SetAllSlicesCreated(false);
}

// Takes every lock before the first write, so an operation that holds several of them sees the
// state from before or after the reset, not a mix. The scheduling and MFT-started flags,
// rescanSlices, fillHoles, server data, times, custom values and error texts stay as they are.
void CTransferFileInfo::ResetTransfer() {
  // Declared first so that the dropped slices (an encrypted slice removes
  // its temporary file) are destroyed after every lock is released.
  FileSliceMap dropped;
  // One fixed order (see the header), the same in which every other
  // operation that holds several of these locks takes them.
  WriteLock l1(sliceSizeLock);
  WriteLock l2(transferBytesLock);
  WriteLock l3(allSlicesCreatedLock);
  WriteLock l4(isTransferStartLock);
  WriteLock l5(isShouldTransferPassLock);
  WriteLock l6(isTransferCompletedLock);
  WriteLock l7(isTransferCancelLock);
  WriteLock l8(isTransferErrorLock);
  WriteLock l9(isTransferPassLock);
  WriteLock l10(errorReportingLock);
  WriteLock l11(sourceCheckedLock);
  WriteLock l12(isSignalAttachFileCompletedLock);
  // Comes after l3 and l12 because TrySignalAttachFileCompleted takes those two before the list;
  // the other way round, each thread could wait for a lock the other holds.
  WriteLock l13(fileSliceListLock);
  WriteLock l14(isSendMFTCompletedFileLock);
  // Fields are written directly from here on, since the setters would request locks this thread
  // already holds.
  sliceSize = 0;
  transferBytes = 0;
  allSlicesCreated = false;
  isTransferStart = false;
  isShouldTransferPass = false;
  isTransferCompleted = false;
  isTransferCancel = false;
  isTransferError = false;
  isTransferPass = false;
  errorReporting = false;
  sourceChecked = false;
  isSignalAttachFileCompleted = false;
  // Swapping destroys no slice while the locks are held. Unlike ClearFileSlices, it leaves the
  // slices' own counters and flags alone, so a thread still holding a slice sees them unchanged.
  dropped.swap(fileSlices);
  isSendMFTCompletedFile = false;
  // The guards release in reverse order as they go out of scope.
}
