// CActivateTransferThread: the job's files as JSON, for the callback
// notices (MakeTransferResult) and for the job's closing request to the
// transfer server (MakeFileResult), and the file walk both read them with.
#include <boost/pointer_cast.hpp>

#include "common/JsonValue.h"
#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "page/upload/ActivateTransferThread.h"
#include "page/upload/FileRecordJson.h"
#include "store/TransferInfoDBManager.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/TransferInfo.h"
#include "transfer/model/UploadFileInfo.h"

namespace {

using namespace upload_json;

constexpr int kPage = 1000;

void AddText(WJsonValue& object, const std::wstring& name, const std::wstring& value, Allocator& allocator) {
  object.AddMember(Text(name, allocator), Text(value, allocator), allocator);
}

const wchar_t* StateWord(const CTransferFileInfo& file, bool withPass) {
  if (file.IsTransferCompleted()) return L"complete";
  if (file.IsTransferCancel()) return L"cancel";
  if (file.IsTransferError()) return L"error";
  if (withPass && file.IsTransferPass()) return L"pass";
  return L"wait";
}

}  // namespace

void CActivateTransferThread::WalkJobFiles(const boost::shared_ptr<CFileInfoList>& list,
                                           const std::function<void(const CTransferFileInfo&)>& visit) {
  int count = GetStoredFileCount();
  if (count == 0 && list) count = static_cast<int>(list->GetFileInfoCount());
  for (int offset = 0; offset < count;) {
    size_t yielded = 0;
    const auto stored = LoadStoredFilePage(kPage, offset);
    if (!stored.empty()) {
      yielded = stored.size();
      for (const auto& file : stored)
        if (file) visit(*file);
    } else if (list) {
      const auto page = list->GetFileInfoRange(offset, kPage);
      yielded = page.size();
      for (const auto& file : page)
        if (const auto record = boost::dynamic_pointer_cast<CTransferFileInfo>(file)) visit(*record);
    }
    // Rows removed meanwhile: the count cannot be reached, so the walk ends
    // here rather than ask for the same page again.
    if (yielded == 0) break;
    offset += static_cast<int>(yielded);
  }
}

std::wstring CActivateTransferThread::MakeTransferResult(const std::wstring& type,
                                                         const boost::shared_ptr<CFileInfoList>& list,
                                                         bool includeFiles) {
  const CTransferInfo& request = *transferInfo;
  WJsonDocument document;
  document.Parse(request.callbackRequestBody.c_str());
  // A body that is no object cannot take members: the notice starts empty.
  if (document.HasParseError() || !document.IsObject()) document.SetObject();
  Allocator& allocator = document.GetAllocator();
  Add(document, L"transferResult", Text(type, allocator), allocator);
  Add(document, L"transferId", Narrow(transferId, allocator), allocator);

  if (includeFiles) {
    WJsonValue files(rapidjson::kArrayType);
    WalkJobFiles(list, [&](const CTransferFileInfo& file) {
      WJsonValue record(rapidjson::kObjectType);
      const auto* upload = dynamic_cast<const CUploadFileInfo*>(&file);
      Add(record, L"rowID", Narrow(file.GetRowId(), allocator), allocator);
      Add(record, L"fileId", Narrow(file.GetUniqueId(), allocator), allocator);
      Add(record, L"clientFilePath", Text(file.GetFilePath(), allocator), allocator);
      Add(record, L"clientFileName", Text(file.GetFileName(), allocator), allocator);
      Add(record, L"rootName", Text(upload ? upload->GetRootFolderName() : std::wstring(), allocator), allocator);
      Add(record, L"fileState", WJsonValue(StateWord(file, false), allocator), allocator);
      Add(record, L"fileSize", WJsonValue(static_cast<int64_t>(file.GetFileSize())), allocator);
      Add(record, L"serverFilePath", Text(upload ? upload->GetServerFilePath() : std::wstring(), allocator),
          allocator);
      Add(record, L"serverFileName", Text(file.GetNewFileName(), allocator), allocator);
      AddEncryptFileSize(record, file, allocator);
      files.PushBack(record, allocator);
    });
    if (type == L"transferCompleted") {
      const int count = store->GetVirtualFileInfoCount(transferId);
      for (int offset = 0; offset < count;) {
        const auto page = store->SelectVirtualFileInfoPage(transferId, offset, kPage);
        if (page.empty()) break;
        for (const auto& row : page) {
          if (!row) continue;
          WJsonValue record(rapidjson::kObjectType);
          Add(record, L"rowID", Narrow(row->GetRowId(), allocator), allocator);
          Add(record, L"fileId", Narrow(row->GetUniqueId(), allocator), allocator);
          Add(record, L"clientFilePath", Text(row->GetFilePath(), allocator), allocator);
          Add(record, L"clientFileName", Text(row->GetFileName(), allocator), allocator);
          Add(record, L"fileState", WJsonValue(L"complete", allocator), allocator);
          Add(record, L"fileSize", WJsonValue(static_cast<int64_t>(row->GetFileSize())), allocator);
          Add(record, L"isVirtualFile", WJsonValue(true), allocator);
          files.PushBack(record, allocator);
        }
        offset += static_cast<int>(page.size());
      }
    }
    Add(document, L"files", std::move(files), allocator);
  }

  if (request.custom.IsObject()) {
    WJsonValue custom(rapidjson::kObjectType);
    for (const auto& member : request.custom.GetObject()) {
      const std::wstring name(member.name.GetString(), member.name.GetStringLength());
      AddText(custom, name,
              member.value.IsString() ? std::wstring(member.value.GetString(), member.value.GetStringLength())
                                      : WJsonToText(member.value),
              allocator);
    }
    Add(document, L"custom", std::move(custom), allocator);
  }
  return WJsonToText(document);
}

std::wstring CActivateTransferThread::MakeFileResult() {
  WJsonDocument document(rapidjson::kArrayType);
  Allocator& allocator = document.GetAllocator();
  const auto options = propertyData ? propertyData->GetPostDataMap() : std::map<std::wstring, std::wstring>();
  const boost::shared_ptr<CFileInfoList> list = fileInfoList;
  WalkJobFiles(list, [&](const CTransferFileInfo& walked) {
    WJsonValue record(rapidjson::kObjectType);
    AddFileListMembers(record, walked, allocator);
    Add(record, L"fileState", WJsonValue(StateWord(walked, true), allocator), allocator);
    AddEncryptFileSize(record, walked, allocator);
    // A stored row of a file in error gives way to the list's own record,
    // which holds the error texts and the maps.
    const CTransferFileInfo* file = &walked;
    boost::shared_ptr<CTransferFileInfo> listed;
    if (walked.IsTransferError()) {
      if (list && list->HasFileInfo(walked.GetUniqueId()))
        listed = boost::dynamic_pointer_cast<CTransferFileInfo>(list->FindFileInfo(walked.GetUniqueId()));
      if (listed) file = listed.get();
      Add(record, L"errorCode", Text(file->GetErrorCode(), allocator), allocator);
      Add(record, L"errorMessage", Text(file->GetErrorMessage(), allocator), allocator);
      Add(record, L"errorTitle", Text(file->GetErrorTitle(), allocator), allocator);
    }
    for (const auto& [name, value] : options) AddText(record, name, value, allocator);
    for (const auto& [name, value] : file->GetPostData()) AddText(record, name, value, allocator);
    for (const auto& [name, value] : file->GetCustomValue()) AddText(record, name, value, allocator);
    document.PushBack(record, allocator);
  });
  return WJsonToText(document);
}
