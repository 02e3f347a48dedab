#pragma once
// The JSON pieces the upload thread writes of a job's files: wide values of
// a UTF-16-style document and the members a file's record shares between
// the job's result list and the relay receiver's file list.
#include <cstdint>
#include <string>

#include "common/JsonValue.h"
#include "transfer/model/EncryptFileInfo.h"
#include "transfer/model/TransferFileInfo.h"

namespace upload_json {

using Allocator = WJsonDocument::AllocatorType;

inline WJsonValue Text(const std::wstring& text, Allocator& allocator) {
  return WJsonValue(text.c_str(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

// A narrow value (ids) as wide text; invalid UTF-8 is dropped.
WJsonValue Narrow(const std::string& text, Allocator& allocator);

inline void Add(WJsonValue& object, const wchar_t* name, WJsonValue value, Allocator& allocator) {
  object.AddMember(WJsonValue(name, allocator), value, allocator);
}

// "fullPath", "fileName", "serverFileName", "fileSize", "subFolder",
// "fileId" and "isFolder", in this order.
void AddFileListMembers(WJsonValue& record, const CTransferFileInfo& file, Allocator& allocator);

// "encryptFileSize" for an encrypted file; nothing for another.
void AddEncryptFileSize(WJsonValue& record, const CTransferFileInfo& file, Allocator& allocator);

}  // namespace upload_json
