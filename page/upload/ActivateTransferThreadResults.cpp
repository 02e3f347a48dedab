// CActivateTransferThread: the job's files as JSON, for the callback
// notices (MakeTransferResult) and for the job's closing request to the
// transfer server (MakeFileResult), and the file walk both read them with.
#include <boost/pointer_cast.hpp>

#include "common/JsonValue.h"
#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "page/download/CallbackDocument.h"
#include "page/upload/ActivateTransferThread.h"
#include "page/upload/FileRecordJson.h"
#include "store/TransferInfoDBManager.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/TransferInfo.h"
#include "transfer/model/UploadFileInfo.h"

namespace {

using namespace upload_json;

// RapidJSON's AddMember appends without looking for the name, so a name added twice stays in the
// object twice. The name is data here, not a literal, and so is made into a JSON value along with
// the value.
void AddText(WJsonValue& object, const std::wstring& name, const std::wstring& value, Allocator& allocator) {
  object.AddMember(Text(name, allocator), Text(value, allocator), allocator);
}

}  // namespace

// Binds the page walk to this job's stored rows. The stored count is read once, before the walk
// starts. The pager asks by offset and then count while LoadStoredFilePage takes count first, so
// the lambda swaps the two; both are int, and the compiler would not notice a mix-up.
void CActivateTransferThread::WalkJobFiles(const boost::shared_ptr<CFileInfoList>& list,
                                           const std::function<void(const CTransferFileInfo&)>& visit) {
  WalkJobFilePages(
      GetStoredFileCount(), [this](int offset, int count) { return LoadStoredFilePage(count, offset); }, list, visit);
}

// Without includeFiles, as for the start notice, the document has no "files" member at all; with
// it, a job without files still sends an empty array.
std::wstring CActivateTransferThread::MakeTransferResult(const std::wstring& type,
                                                         const boost::shared_ptr<CFileInfoList>& list,
                                                         bool includeFiles) {
  WJsonDocument document;
  StartCallbackDocument(document, *transferInfo, type, transferId);
  // Values built below live in this allocator, so the document has to stay alive until WJsonToText
  // has written it out.
  Allocator& allocator = document.GetAllocator();

  if (includeFiles) {
    WJsonValue files(rapidjson::kArrayType);
    WalkJobFiles(list, [&](const CTransferFileInfo& file) {
      WJsonValue record(rapidjson::kObjectType);
      // Null when the record is not an upload one; rootName and serverFilePath are then sent as
      // empty strings, not left out.
      const auto* upload = dynamic_cast<const CUploadFileInfo*>(&file);
      Add(record, L"rowID", Narrow(file.GetRowId(), allocator), allocator);
      Add(record, L"fileId", Narrow(file.GetUniqueId(), allocator), allocator);
      Add(record, L"clientFilePath", Text(file.GetFilePath(), allocator), allocator);
      Add(record, L"clientFileName", Text(file.GetFileName(), allocator), allocator);
      Add(record, L"rootName", Text(upload ? upload->GetRootFolderName() : std::wstring(), allocator), allocator);
      Add(record, L"fileState", WJsonValue(FileStateWord(file, false), allocator), allocator);
      Add(record, L"fileSize", WJsonValue(static_cast<int64_t>(file.GetFileSize())), allocator);
      Add(record, L"serverFilePath", Text(upload ? upload->GetServerFilePath() : std::wstring(), allocator),
          allocator);
      Add(record, L"serverFileName", Text(file.GetNewFileName(), allocator), allocator);
      AddEncryptFileSize(record, file, allocator);
      files.PushBack(record, allocator);
    });
    // Virtual rows join the same array behind the job's files, and only on completion: 3 job files
    // and 2 virtual rows give 5 elements, the last 2 marked isVirtualFile. Their state is a fixed
    // word, and they carry no rootName, serverFilePath or serverFileName.
    if (type == L"transferCompleted") {
      WalkVirtualFiles(transferId, [&](const CTransferFileInfo& row) {
        WJsonValue record(rapidjson::kObjectType);
        Add(record, L"rowID", Narrow(row.GetRowId(), allocator), allocator);
        Add(record, L"fileId", Narrow(row.GetUniqueId(), allocator), allocator);
        Add(record, L"clientFilePath", Text(row.GetFilePath(), allocator), allocator);
        Add(record, L"clientFileName", Text(row.GetFileName(), allocator), allocator);
        Add(record, L"fileState", WJsonValue(L"complete", allocator), allocator);
        Add(record, L"fileSize", WJsonValue(static_cast<int64_t>(row.GetFileSize())), allocator);
        Add(record, L"isVirtualFile", WJsonValue(true), allocator);
        files.PushBack(record, allocator);
      });
    }
    // The move empties the array, so it comes after both walks.
    Add(document, L"files", std::move(files), allocator);
  }

  AddCustomMember(document, *transferInfo);
  return WJsonToText(document);
}

// The root is an array with one record per walked file, not an object as in the callback document.
std::wstring CActivateTransferThread::MakeFileResult() {
  WJsonDocument document(rapidjson::kArrayType);
  Allocator& allocator = document.GetAllocator();
  // A copy taken once, so each record gets the same options; without propertyData it is empty.
  const auto options = propertyData ? propertyData->GetPostDataMap() : std::map<std::wstring, std::wstring>();
  const boost::shared_ptr<CFileInfoList> list = fileInfoList;
  WalkJobFiles(list, [&](const CTransferFileInfo& walked) {
    WJsonValue record(rapidjson::kObjectType);
    AddFileListMembers(record, walked, allocator);
    Add(record, L"fileState", WJsonValue(FileStateWord(walked, true), allocator), allocator);
    AddEncryptFileSize(record, walked, allocator);
    // A stored row of a file in error gives way to the list's own record,
    // which holds the error texts and the maps.
    const CTransferFileInfo* file = &walked;
    // Declared outside the if because file may point into it, and the loops further down still
    // read through that pointer.
    boost::shared_ptr<CTransferFileInfo> listed;
    if (walked.IsTransferError()) {
      if (list && list->HasFileInfo(walked.GetUniqueId()))
        listed = boost::dynamic_pointer_cast<CTransferFileInfo>(list->FindFileInfo(walked.GetUniqueId()));
      // When the list has no such file, or the cast fails, the walked row itself supplies the
      // error texts and maps.
      if (listed) file = listed.get();
      Add(record, L"errorCode", Text(file->GetErrorCode(), allocator), allocator);
      Add(record, L"errorMessage", Text(file->GetErrorMessage(), allocator), allocator);
      Add(record, L"errorTitle", Text(file->GetErrorTitle(), allocator), allocator);
    }
    // The three maps are appended in turn and none replaces an earlier member: a name "a" with 1
    // in the options and 2 in the file's post data appears twice, 1 first.
    for (const auto& [name, value] : options) AddText(record, name, value, allocator);
    for (const auto& [name, value] : file->GetPostData()) AddText(record, name, value, allocator);
    for (const auto& [name, value] : file->GetCustomValue()) AddText(record, name, value, allocator);
    document.PushBack(record, allocator);
  });
  return WJsonToText(document);
}
