// CActivateDownloadTransferThread: the job's results. The callback posts
// tell the page's server of the job's start and end, each followed by the
// end steps of that event; the callback document and the file result list
// (the manager's "_fileInfoList") write the job's files as JSON.
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/pointer_cast.hpp>
#include <boost/thread/locks.hpp>

#include "common/PropertyDataBase.h"
#include "common/VeloTransferLog.h"
#include "notify/SendLogTransferManager.h"
#include "page/download/ActivateDownloadTransferThread.h"
#include "page/download/CallbackDocument.h"
#include "page/download/CallbackPost.h"
#include "page/download/DownloadJobRequest.h"
#include "request/VeloCURL.h"
#include "transfer/job/TransferManagerBaseThread.h"
#include "transfer/model/DownloadFileInfo.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/TransferBaseInfo.h"

namespace {

using Allocator = WJsonDocument::AllocatorType;

// AddMember moves the value into the object, so callers pass a temporary or use std::move. The
// name is copied through the allocator, which must be the one of the document the object ends up
// in.
void Add(WJsonValue& object, const wchar_t* name, WJsonValue value, Allocator& allocator) {
  object.AddMember(WJsonValue(name, allocator), value, allocator);
}

// AddMember appends without looking for an equal name. A pair called fileName therefore stands
// beside the record's own fileName and does not replace it.
void AddPairs(WJsonValue& record, const std::map<std::wstring, std::wstring>& pairs, Allocator& allocator) {
  for (const auto& [name, value] : pairs)
    record.AddMember(JsonText(name, allocator), JsonText(value, allocator), allocator);
}

}  // namespace

// ---- the callback posts ----

void CActivateDownloadTransferThread::PostCallback(const std::wstring& label, const std::wstring& status,
                                                   const boost::shared_ptr<CFileInfoList>& list, bool listFiles) {
  const std::wstring url = GetCallbackUrl();
  // Leaves before the document is built, so a job without a callback address does not walk its
  // files here.
  if (url.empty()) return;
  const std::wstring document = MakeTransferResult(status, list, listFiles);
  CVeloTransferLog log(false, propertyData);
  // Keeps the options alive for the whole post, even if propertyData is replaced meanwhile. The
  // lambda refers to this local and to url, so it must not be used after the call.
  const boost::shared_ptr<CPropertyDataBase> options = propertyData;
  PostCallbackDocument([&] { return MakeDownloadJobRequest(*options, url, false); }, url, label, document, log);
}

// Sends the start event without a file list. PostCallback reports no result, so a failed post does
// not stop the job and the return value is true in either case.
bool CActivateDownloadTransferThread::CallbackTransferStart() {
  PostCallback(L"Callback TransferStart\t", L"transferStart", fileInfoList, false);
  return true;
}

// The post comes first because its document reads the stored and virtual files of this transfer.
// Removing the records earlier could leave it nothing to list.
void CActivateDownloadTransferThread::CallbackTransferCompleted(boost::shared_ptr<CFileInfoList> list) {
  PostCallback(L"Callback TransferCompleted\t", L"transferCompleted", list, true);
  RemoveTransferRecords();
  CancelTransfer();
}

// Reports the files and then stops the transfer. The records are removed only when a command ended
// the job; after another kind of cancel this method leaves them in place.
void CActivateDownloadTransferThread::CallbackTransferCancel(boost::shared_ptr<CFileInfoList> list) {
  PostCallback(L"Callback TransferCancel\t", L"transferCancel", list, true);
  CancelTransfer();
  bool byCommand = false;
  {
    // The lock covers only the copy of the flag, so it is not held while the records are removed.
    boost::lock_guard<boost::mutex> lock(stopLock);
    byCommand = terminateByCommand;
  }
  if (byCommand) RemoveTransferRecords();
}

// Unlike the completed event, this one saves the job instead of removing its records, because the
// retry scheduler still needs them.
void CActivateDownloadTransferThread::CallbackTransferError(boost::shared_ptr<CFileInfoList> list) {
  PostCallback(L"Callback TransferError\t", L"transferError", list, true);
  // The retry scheduler counts its delay from here on the record's own
  // (UTC) clock, so the due time is right in every time zone.
  transferInfo->lastTransferTime = boost::posix_time::microsec_clock::universal_time();
  // Must follow the new lastTransferTime, or the saved record would carry the old time and the
  // retry delay would be counted from there.
  SaveTransferInfo();
  CancelTransfer();
  terminated = true;
  // The manager may be gone by now; the log entry is then made with an empty path.
  const auto job = GetManager();
  CSendLogTransferManager::GetInstance()->UpsertLogInfo(transferId, transferInfo->sendLogUrl,
                                                        job ? job->GetTransferLogPath() : std::wstring());
}

// ---- the result texts ----

void CActivateDownloadTransferThread::WalkFiles(const boost::shared_ptr<CFileInfoList>& list,
                                                const std::function<void(const CTransferFileInfo&)>& visit) {
  // Writes still waiting must reach the store first. The file count is read as an argument of the
  // next call, so a later flush could leave the newest files or states out.
  if (transferInfo->useDb) FlushStoreWrites();
  WalkJobFilePages(
      GetStoredFileCount(), [this](int offset, int count) { return GetStoredFilePage(offset, count); }, list, visit);
}

// With includeFiles false the "files" member is left out altogether. With it true and no file to
// visit, the member is an empty array.
std::wstring CActivateDownloadTransferThread::MakeTransferResult(const std::wstring& type,
                                                                 boost::shared_ptr<CFileInfoList> list,
                                                                 bool includeFiles) {
  WJsonDocument document;
  StartCallbackDocument(document, *transferInfo, type, transferId);
  Allocator& allocator = document.GetAllocator();
  if (includeFiles) {
    WJsonValue files(rapidjson::kArrayType);
    WalkFiles(list, [&](const CTransferFileInfo& file) {
      // Null for an entry that is not a download: filePath is then empty and origFileSize falls
      // back to the plain file size.
      const auto* download = dynamic_cast<const CDownloadFileInfo*>(&file);
      WJsonValue record(rapidjson::kObjectType);
      Add(record, L"rowID", JsonNarrowText(file.GetRowId(), allocator), allocator);
      Add(record, L"fileId", JsonNarrowText(file.GetUniqueId(), allocator), allocator);
      Add(record, L"boxId", JsonNarrowText(file.GetControlId(), allocator), allocator);
      Add(record, L"filePath", JsonText(download ? download->GetDownloadPath() : std::wstring(), allocator),
          allocator);
      Add(record, L"fileName", JsonText(file.GetFileName(), allocator), allocator);
      // The cast fixes the JSON number as signed 64-bit, which holds sizes up to
      // 9223372036854775807.
      Add(record, L"saveFileSize", WJsonValue(static_cast<int64_t>(file.GetFileSize())), allocator);
      Add(record, L"origFileSize",
          WJsonValue(static_cast<int64_t>(download ? download->GetOrigFileSize() : file.GetFileSize())), allocator);
      // Only the first address is reported, and the count is checked so that index 0 is not asked
      // of a file without one.
      Add(record, L"fileURL", JsonText(file.GetUrlCount() > 0 ? file.GetUrl(0) : std::wstring(), allocator),
          allocator);
      // MakeFileResult passes true here, so the two documents may use different words for the same
      // state.
      Add(record, L"fileState", WJsonValue(FileStateWord(file, false), allocator), allocator);
      Add(record, L"isFolder", WJsonValue(file.IsFolder()), allocator);
      files.PushBack(record, allocator);
    });
    // Virtual files are listed only when the job completed; a cancel or error document leaves them
    // out. Their state is the fixed word "complete", and isVirtualFile tells them apart from the
    // files walked above.
    if (type == L"transferCompleted") {
      WalkVirtualFiles(transferId, [&](const CTransferFileInfo& file) {
        WJsonValue record(rapidjson::kObjectType);
        Add(record, L"rowID", JsonNarrowText(file.GetRowId(), allocator), allocator);
        Add(record, L"fileId", JsonNarrowText(file.GetUniqueId(), allocator), allocator);
        Add(record, L"boxId", JsonNarrowText(file.GetControlId(), allocator), allocator);
        Add(record, L"filePath", JsonText(file.GetFilePath(), allocator), allocator);
        Add(record, L"fileName", JsonText(file.GetFileName(), allocator), allocator);
        // A virtual file is stored with one size: what the page gave.
        Add(record, L"saveFileSize", WJsonValue(static_cast<int64_t>(file.GetFileSize())), allocator);
        Add(record, L"origFileSize", WJsonValue(static_cast<int64_t>(file.GetFileSize())), allocator);
        Add(record, L"fileState", WJsonValue(L"complete", allocator), allocator);
        Add(record, L"isFolder", WJsonValue(file.IsFolder()), allocator);
        Add(record, L"isVirtualFile", WJsonValue(true), allocator);
        files.PushBack(record, allocator);
      });
    }
    // JSON values cannot be copied, so the array is moved and must not be used afterwards.
    Add(document, L"files", std::move(files), allocator);
  }
  AddCustomMember(document, *transferInfo);
  return WJsonToText(document);
}

// Builds a bare JSON array with one record per file. It uses the object's own fileInfoList, where
// the callback document gets its list from the caller.
std::wstring CActivateDownloadTransferThread::MakeFileResult() {
  WJsonDocument document(rapidjson::kArrayType);
  Allocator& allocator = document.GetAllocator();
  // Taken once as a copy, so each record carries the same job-wide pairs. Without options the map
  // is empty and adds nothing.
  const auto options = propertyData ? propertyData->GetPostDataMap() : std::map<std::wstring, std::wstring>();
  // This local pointer keeps the list alive during the walk, even if the member is replaced.
  const boost::shared_ptr<CFileInfoList> list = fileInfoList;
  WalkFiles(list, [&](const CTransferFileInfo& file) {
    WJsonValue record(rapidjson::kObjectType);
    Add(record, L"fileName", JsonText(file.GetFileName(), allocator), allocator);
    Add(record, L"downloadFileName", JsonText(file.GetNewFileName(), allocator), allocator);
    Add(record, L"downloadFilePath", JsonText(file.GetFilePath(), allocator), allocator);
    Add(record, L"fileSize", WJsonValue(static_cast<int64_t>(file.GetFileSize())), allocator);
    Add(record, L"subFolder", JsonText(file.GetFolderName(), allocator), allocator);
    Add(record, L"fileId", JsonNarrowText(file.GetUniqueId(), allocator), allocator);
    Add(record, L"fileState", WJsonValue(FileStateWord(file, true), allocator), allocator);
    if (file.IsTransferError()) {
      // A stored row may lack the error texts; the running job's own record
      // of the file holds them.
      const CTransferFileInfo* texts = &file;
      // Declared outside the lookup so that it owns the found record for as long as texts points
      // into it.
      boost::shared_ptr<CTransferFileInfo> listed;
      // The running record is found by unique id. If the list has none, or it is of another type,
      // the texts come from the visited file itself.
      if (list) listed = boost::dynamic_pointer_cast<CTransferFileInfo>(list->FindFileInfo(file.GetUniqueId()));
      if (listed) texts = listed.get();
      Add(record, L"errorCode", JsonText(texts->GetErrorCode(), allocator), allocator);
      Add(record, L"errorMessage", JsonText(texts->GetErrorMessage(), allocator), allocator);
      Add(record, L"errorTitle", JsonText(texts->GetErrorTitle(), allocator), allocator);
    }
    // The pairs go directly into the record beside the fixed members: first the job's, then the
    // file's post data, then its custom values.
    AddPairs(record, options, allocator);
    AddPairs(record, file.GetPostData(), allocator);
    AddPairs(record, file.GetCustomValue(), allocator);
    document.PushBack(record, allocator);
  });
  // With no file visited the result is the text of an empty array, not an empty string.
  return WJsonToText(document);
}
