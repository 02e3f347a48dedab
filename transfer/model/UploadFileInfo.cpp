/*
 * Keeps what the server answers about one uploaded file, together with the ETags of its parts.
 * Values come in through SetValue as key and text or through the setters, and the stored ones are
 * guarded property by property. Part numbers are derived from the slice size, so it must be set
 * before ETags are added for later parts.
 */
#include "transfer/model/UploadFileInfo.h"

#include <climits>
#include <cstring>
#include <system_error>

#include "common/StringConvert.h"
#include "platform/NamedPathStatus.h"
#include "transfer/model/FileRecordKeys.h"
#include "transfer/model/RecordValue.h"

namespace {

using namespace record_value;

}  // namespace

// The base class sees each pair first, even one with a null key. A null value becomes empty text,
// which clears the property named here.
void CUploadFileInfo::SetValue(const char* key, const char* value) {
  CTransferFileInfo::SetValue(key, value);
  if (!key) return;
  const std::string text = value ? value : "";
  if (Is(key, KEY_DROP_ID)) {
    SetDropId(text);
  } else if (Is(key, KEY_SERVER_FILE_PATH)) {
    SetServerFilePath(Utf8ToWide(text));
  } else if (Is(key, KEY_ROOT_FOLDER_NAME)) {
    SetRootFolderName(Utf8ToWide(text));
  } else if (Is(key, KEY_UPLOAD_ID)) {
    SetUploadId(Utf8ToWide(text));
  }
}

bool CUploadFileInfo::IsFileSliceListComplete() {
  {
    ReadLock guard(fileSliceListLock);
    // Only the first entry is tested: a list that begins at 4096 is incomplete whatever the base
    // would say, while an empty list is left to the base.
    if (!fileSlices.empty() && fileSlices.begin()->first != 0) return false;
  }
  return CTransferFileInfo::IsFileSliceListComplete();
}

void CUploadFileInfo::ClearFileSlices() {
  CTransferFileInfo::ClearFileSlices();
  WriteLock guard(partETagsLock);
  partETags.clear();
}

void CUploadFileInfo::SetDropId(std::string value) { Write(dropIdLock, dropId, std::move(value)); }
std::string CUploadFileInfo::GetDropId() const { return Read(dropIdLock, dropId); }
void CUploadFileInfo::SetServerFilePath(std::wstring value) {
  Write(serverFilePathLock, serverFilePath, std::make_shared<const std::wstring>(std::move(value)));
}
std::wstring CUploadFileInfo::GetServerFilePath() const { return *GetServerFilePathText(); }
std::shared_ptr<const std::wstring> CUploadFileInfo::GetServerFilePathText() const {
  // The lock covers just the copy of the pointer; a reader's text stays valid after a later
  // SetServerFilePath, which installs a new string.
  return Read(serverFilePathLock, serverFilePath);
}
void CUploadFileInfo::SetRootFolderName(std::wstring value) {
  Write(rootFolderNameLock, rootFolderName, std::move(value));
}
std::wstring CUploadFileInfo::GetRootFolderName() const { return Read(rootFolderNameLock, rootFolderName); }
void CUploadFileInfo::SetSkip(bool value) { Write(skipLock, skip, value); }
bool CUploadFileInfo::IsSkip() const { return Read(skipLock, skip); }
void CUploadFileInfo::SetUploadId(std::wstring value) { Write(uploadIdLock, uploadId, std::move(value)); }
std::wstring CUploadFileInfo::GetUploadId() const { return Read(uploadIdLock, uploadId); }
void CUploadFileInfo::SetPageFileFlag(bool value) { Write(pageFileFlagLock, pageFileFlag, value); }
bool CUploadFileInfo::IsPageFileFlag() const { return Read(pageFileFlagLock, pageFileFlag); }

// Offset 0 is part 1 even while no slice size is set. Other offsets round down: with slices of
// 1000, offsets 2000 and 2999 both give part 3.
int64_t CUploadFileInfo::PartNumberAt(int64_t offset) const {
  if (offset == 0) return 1;
  // Without a slice size the part cannot be told; a division by it would
  // end the process.
  const int64_t size = GetSliceSize();
  if (size <= 0 || offset < 0) return 0;
  return offset / size + 1;
}

bool CUploadFileInfo::AddPartETag(int64_t offset, const std::wstring& eTag) {
  // sliceSize before the part ETags, in the record's lock order.
  const int64_t part = PartNumberAt(offset);
  // Refuses the 0 that means unknown, and a number too large for the map's int key, before the
  // cast below.
  if (part < 1 || part > INT_MAX) return false;
  WriteLock guard(partETagsLock);
  partETags[static_cast<int>(part)] = eTag;
  return true;
}

std::wstring CUploadFileInfo::GetPartETagsJson() const {
  WJsonDocument document;
  document.SetArray();
  auto& allocator = document.GetAllocator();
  {
    ReadLock guard(partETagsLock);
    for (const auto& [part, eTag] : partETags) {
      if (eTag.empty()) continue;
      WJsonValue entry(rapidjson::kObjectType);
      entry.AddMember(L"index", WJsonValue(part), allocator);
      // Passing the allocator makes the document copy the text, so the JSON does not point into
      // partETags once the lock is released.
      entry.AddMember(L"eTag", WJsonValue(eTag.data(), static_cast<rapidjson::SizeType>(eTag.size()), allocator),
                      allocator);
      document.PushBack(entry, allocator);
    }
  }
  if (document.Empty()) return std::wstring();
  return WJsonToText(document);
}

bool CUploadFileInfo::IsSourceFileChanged() const {
  if (IsFolder()) return false;
  std::error_code ec;
  const std::string path = WideToUtf8(GetFilePath());
  // One look at the file, with its reader's rights and as opening reaches
  // it: a missing or unreadable path fails the size too.
  std::uintmax_t size = 0;
  const bool looked = velo::platform::RunAsAccount(
      GetSourceAccount(),
      [&] {
        size = velo::platform::NamedFileSize(path, ec);
        return true;
      },
      false);
  // The lambda itself answers true, so a false looked means that no size was obtained; this counts
  // as changed, just as an error does.
  if (!looked || ec) return true;
  return static_cast<int64_t>(size) != GetFileSize();
}
