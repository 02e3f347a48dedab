/*
 * Fills a file's JSON record by appending members to an object the caller supplies, with strings
 * copied into the document's allocator.
 */
#include "page/upload/FileRecordJson.h"

#include "common/StringConvert.h"

namespace upload_json {

// The widened string is a temporary; passing the allocator makes the value copy its characters
// before it dies.
WJsonValue Narrow(const std::string& text, Allocator& allocator) { return Text(Utf8ToWide(text), allocator); }

void AddFileListMembers(WJsonValue& record, const CTransferFileInfo& file, Allocator& allocator) {
  Add(record, L"fullPath", Text(file.GetFilePath(), allocator), allocator);
  Add(record, L"fileName", Text(file.GetFileName(), allocator), allocator);
  Add(record, L"serverFileName", Text(file.GetNewFileName(), allocator), allocator);
  Add(record, L"fileSize", WJsonValue(static_cast<int64_t>(file.GetFileSize())), allocator);
  Add(record, L"subFolder", Text(file.GetFolderName(), allocator), allocator);
  Add(record, L"fileId", Narrow(file.GetUniqueId(), allocator), allocator);
  Add(record, L"isFolder", WJsonValue(file.IsFolder()), allocator);
}

void AddEncryptFileSize(WJsonValue& record, const CTransferFileInfo& file, Allocator& allocator) {
  if (!file.IsCrypt()) return;
  // The flag alone is not enough: a flagged file of another class casts to null and gets no
  // member.
  if (const auto* encrypted = dynamic_cast<const CEncryptFileInfo*>(&file))
    Add(record, L"encryptFileSize", WJsonValue(encrypted->GetEncryptFileSize()), allocator);
}

}  // namespace upload_json
