// CWebpageUploadTransferThread: what the page reads of its upload: the
// state answer ("uploadState"), the result texts of the end states, the
// phase word and the final-state handshake with the activation manager.
#include <filesystem>

#include <boost/pointer_cast.hpp>
#include <boost/thread/locks.hpp>

#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "common/SystemFileHelper.h"
#include "common/SystemHelper.h"
#include "page/upload/FileRecordJson.h"
#include "page/upload/WebpageUploadTransferThread.h"
#include "store/TransferInfoDBManager.h"
#include "transfer/job/TransferManagerBaseThread.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/ResumeListDomain.h"
#include "transfer/model/UploadFileInfo.h"
#include "transfer/model/WebpageTransferInfo.h"

namespace {

using namespace upload_json;

// Serves names known only at run time, the keys of the post-data and custom maps. AddMember
// appends without looking for a member of the same name, so the caller's order is the order in the
// text.
void AddText(WJsonValue& object, const std::wstring& name, const std::wstring& value, Allocator& allocator) {
  object.AddMember(Text(name, allocator), Text(value, allocator), allocator);
}

// The end states are tested before the started one, so pauseResult changes the word of a started,
// unfinished file only: "pause" in a pause result, "wait" in any other. A file that fits no test
// is "wait" too.
std::wstring ResultWord(const CTransferFileInfo& file, bool pauseResult) {
  if (file.IsTransferCompleted()) return L"complete";
  if (file.IsTransferCancel()) return L"cancel";
  if (file.IsTransferError()) return L"error";
  if (file.IsTransferPass()) return L"pass";
  if (pauseResult && file.IsTransferStart()) return L"pause";
  return L"wait";
}

// The word for a running job. It differs from ResultWord in the started file, which is
// "transferring" here and never "pause".
std::wstring StateWord(const CTransferFileInfo& file) {
  if (file.IsTransferCompleted()) return L"complete";
  if (file.IsTransferCancel()) return L"cancel";
  if (file.IsTransferError()) return L"error";
  if (file.IsTransferPass()) return L"pass";
  if (file.IsTransferStart()) return L"transferring";
  return L"wait";
}

// The members both records end with: the times of a completed file, the
// error texts of a failed one (the list's own record holds them when the
// walked one is a stored row), the three maps and the encrypted size.
void AddTail(WJsonValue& record, const CTransferFileInfo& walked, const boost::shared_ptr<CFileInfoList>& list,
             const std::map<std::wstring, std::wstring>& jobPostData, Allocator& allocator) {
  // Points at the record the error texts and the file's own maps are read from: the walked one,
  // unless a failed file is found in the list below.
  const CTransferFileInfo* file = &walked;
  // Declared outside the branch because it keeps the list's record alive while file points into
  // it, down to the last loop.
  boost::shared_ptr<CTransferFileInfo> listed;
  if (walked.IsTransferCompleted()) {
    Add(record, L"totalTransferTime",
        WJsonValue(static_cast<int64_t>(walked.GetTotalTransferTime().total_milliseconds())), allocator);
    Add(record, L"transferTime",
        WJsonValue(static_cast<int64_t>(walked.GetFileTransferTime().total_milliseconds())), allocator);
  } else if (walked.IsTransferError()) {
    // A file that is no longer in the list, or a missing list, leaves file on the walked record,
    // so the three error members are written either way.
    if (list) listed = boost::dynamic_pointer_cast<CTransferFileInfo>(list->FindFileInfo(walked.GetUniqueId()));
    if (listed) file = listed.get();
    Add(record, L"errorCode", Text(file->GetErrorCode(), allocator), allocator);
    Add(record, L"errorMessage", Text(file->GetErrorMessage(), allocator), allocator);
    Add(record, L"errorTitle", Text(file->GetErrorTitle(), allocator), allocator);
  }
  // The job's post data goes in first, then the file's own, then its custom values. For a failed
  // file found in the list, the last two maps come from the list's record.
  for (const auto& [name, value] : jobPostData) AddText(record, name, value, allocator);
  for (const auto& [name, value] : file->GetPostData()) AddText(record, name, value, allocator);
  for (const auto& [name, value] : file->GetCustomValue()) AddText(record, name, value, allocator);
  AddEncryptFileSize(record, walked, allocator);
}

// Only an upload record has a root folder name; the pointer form of dynamic_cast gives null for
// another kind, which is answered with an empty text instead of an exception.
std::wstring RootName(const CTransferFileInfo& file) {
  const auto* upload = dynamic_cast<const CUploadFileInfo*>(&file);
  return upload ? upload->GetRootFolderName() : std::wstring();
}

std::wstring ServerPath(const CTransferFileInfo& file) {
  const auto* upload = dynamic_cast<const CUploadFileInfo*>(&file);
  return upload ? upload->GetServerFilePath() : std::wstring();
}

// The job's state word, capitalised unlike the words of single files. A value without a case of
// its own reads "Ready".
const wchar_t* StateName(int state) {
  switch (state) {
    case CWebpageUploadTransferThread::kTransferring:
      return L"Transferring";
    case CWebpageUploadTransferThread::kComplete:
      return L"Complete";
    case CWebpageUploadTransferThread::kCancel:
      return L"Cancel";
    case CWebpageUploadTransferThread::kPause:
      return L"Pause";
    case CWebpageUploadTransferThread::kError:
      return L"Error";
    default:
      return L"Ready";
  }
}

}  // namespace

// Damps sudden drops in the shown speed. With last = 1000, a speed of 950 is reported as it is,
// but 500 is under 90 percent (900) and becomes 980; if it stays at 500, the next call gives 960.
// Rises pass unchanged.
uint64_t SmoothTransferSpeed(uint64_t speed, uint64_t& last, bool smooth) {
  if (smooth && speed < last) {
    const uint64_t t90 = last * 90 / 100;
    const uint64_t t98 = last * 98 / 100;
    if (speed < t90) speed = t98;
  }
  // The reported value, not the measured one, is the base of the next call, so a long drop falls
  // by about 2 percent a call. Integer division lets a stalled transfer reach zero: 2 gives 1, and
  // 1 gives 0.
  last = speed;
  return speed;
}

// ---- state and handshake ----

int CWebpageUploadTransferThread::GetWebpageTransferState() const {
  boost::lock_guard<boost::mutex> lock(stateLock);
  return webpageTransferState;
}

void CWebpageUploadTransferThread::SetWebpageTransferState(int state) {
  boost::lock_guard<boost::mutex> lock(stateLock);
  webpageTransferState = state;
}

// One half of a handshake with SetEraseRequested: each sets its own flag and returns the other's
// under the same lock. With one call of each, in whatever order, exactly the later one gets true,
// so the two sides can neither both act on the erase nor both leave it to the other.
bool CWebpageUploadTransferThread::SetFinalStateReported() {
  boost::lock_guard<boost::mutex> lock(eraseLock);
  finalStateReported = true;
  return eraseRequested;
}

// The other half: true means the final state was already reported when the erase was asked for;
// false means SetFinalStateReported will see the request.
bool CWebpageUploadTransferThread::SetEraseRequested() {
  boost::lock_guard<boost::mutex> lock(eraseLock);
  eraseRequested = true;
  return finalStateReported;
}

// Reads the request without taking part in the handshake; neither flag changes.
bool CWebpageUploadTransferThread::IsEraseRequested() const {
  boost::lock_guard<boost::mutex> lock(eraseLock);
  return eraseRequested;
}

// The three texts are replaced together under resourceLock, and MakeStateJson copies them under
// the same lock, so an answer never mixes the id of one phase with the error of another.
void CWebpageUploadTransferThread::SetTransferPhase(const std::wstring& id, const std::wstring& code,
                                                    const std::wstring& error) {
  boost::lock_guard<boost::mutex> lock(resourceLock);
  resourceId = id;
  resourceCode = code;
  customError = error;
}

// Removes what the store keeps for a resume of this job; a request without "useDb" leaves the
// store untouched.
void CWebpageUploadTransferThread::ClearResumeInfo() {
  if (!pageInfo->useDb) return;
  const std::string site = ResumeListDomain(pageInfo->origin, pageInfo->GetDomain());
  // An empty site would name no resume list, so this delete is skipped for it.
  if (!site.empty())
    store->DeleteDomainInfo(site, pageInfo->GetResumeId(), pageInfo->GetUserName(), pageInfo->isUpload);
  // When the resume list's site is not the page's own domain, the entry under that domain is
  // deleted as well. This call also passes transferId, which the one above does not.
  if (site != pageInfo->GetDomain())
    store->DeleteDomainInfoOfTransfer(pageInfo->GetDomain(), pageInfo->GetResumeId(), pageInfo->GetUserName(),
                                      pageInfo->isUpload, transferId);
  store->RemoveTransferUploadFileInfoDB(transferId);
  store->RemoveTransferUploadFileSliceDB(transferId);
}

// ---- result texts ----

std::wstring CWebpageUploadTransferThread::MakeResultJson(const boost::shared_ptr<CFileInfoList>& list,
                                                          bool storeClearedFlags, bool pauseResult) {
  WJsonDocument document(rapidjson::kObjectType);
  Allocator& allocator = document.GetAllocator();
  WJsonValue files(rapidjson::kArrayType);
  // A mass transfer answers with an empty "files" array instead of a record for each file. A
  // compressed job is walked even then.
  if (!pageInfo->massFileTransfer || pageInfo->isCompress) {
    // Taken once before the walk, so each record carries the same job post data.
    const auto jobPostData = propertyData ? propertyData->GetPostDataMap() : std::map<std::wstring, std::wstring>();
    WalkJobFiles(list, [&](const CTransferFileInfo& file) {
      WJsonValue record(rapidjson::kObjectType);
      const std::wstring path = file.GetFilePath();
      const std::filesystem::path native(WideToUtf8(path));
      std::wstring extension = Utf8ToWide(native.extension().string());
      // std::filesystem keeps the dot, the page gets the extension without it: report.final.docx
      // gives "docx". A name without an extension gives an empty text.
      if (!extension.empty() && extension.front() == L'.') extension.erase(0, 1);
      Add(record, L"transferType", WJsonValue(L"upload", allocator), allocator);
      Add(record, L"mode", WJsonValue(L"upload", allocator), allocator);
      Add(record, L"fileID", Narrow(file.GetUniqueId(), allocator), allocator);
      Add(record, L"rowID", Narrow(file.GetRowId(), allocator), allocator);
      Add(record, L"boxId", Narrow(file.GetControlId(), allocator), allocator);
      Add(record, L"uploadUrl", Text(file.GetUrlText(), allocator), allocator);
      // This is the folder part of the file's path, /data/a for /data/a/b.txt, and not the
      // "basePath" the page may have sent with its entry.
      Add(record, L"basePath", Text(Utf8ToWide(native.parent_path().string()), allocator), allocator);
      Add(record, L"clientFilePath", Text(path, allocator), allocator);
      Add(record, L"clientFileName", Text(file.GetFileName(), allocator), allocator);
      Add(record, L"filePath", Text(path, allocator), allocator);
      Add(record, L"printFileName", Text(file.GetFileName(), allocator), allocator);
      Add(record, L"fileExt", Text(extension, allocator), allocator);
      Add(record, L"rootName", Text(RootName(file), allocator), allocator);
      Add(record, L"fileState", Text(ResultWord(file, pauseResult), allocator), allocator);
      Add(record, L"fileSize", WJsonValue(static_cast<int64_t>(file.GetFileSize())), allocator);
      int64_t lastWrite = 0;
      // The page's file is looked at with the requester's rights; the
      // archive and the pictures this job made are the service's own.
      const auto* upload = dynamic_cast<const CUploadFileInfo*>(&file);
      // ListEntries sets the page-file flag only on generated pictures; an image variant that is
      // the page's original file does not have it and is read with the requester's account.
      const bool made = path == archivePath || (upload && upload->IsPageFileFlag());
      const velo::platform::FileAccount reader = made ? velo::platform::FileAccount::Service() : Requester();
      // When the time cannot be read, for instance because the file is gone, the member is left
      // out rather than sent as zero.
      if (GetFileTimesW(path, nullptr, nullptr, &lastWrite, reader))
        Add(record, L"modificationTime", WJsonValue(lastWrite), allocator);
      Add(record, L"serverFilePath", Text(ServerPath(file), allocator), allocator);
      Add(record, L"serverFileName", Text(file.GetNewFileName(), allocator), allocator);
      Add(record, L"isFolder", WJsonValue(file.IsFolder()), allocator);
      bool first = false;
      if (file.IsTransferCompleted() && !pauseResult) {
        // The flag must be read before it is cleared below, or no result would ever report true.
        first = file.IsFirstTransferCompleted();
        // Reported once: a later result of the same file (after a resume)
        // says false. The record's flag has its own lock.
        const_cast<CTransferFileInfo&>(file).SetFirstTransferCompleted(false);
        // The walked file may be a stored row, so clearing its flag alone would not last; the
        // store is told as well. Its call takes a shared upload record, which the walk's plain
        // reference cannot give, hence the lookup in the list.
        if (first && storeClearedFlags && pageInfo->useDb && list) {
          if (const auto listed = boost::dynamic_pointer_cast<CUploadFileInfo>(list->FindFileInfo(file.GetUniqueId())))
            store->SetFirstTransferCompleted(transferId, listed, false);
        }
      }
      // A pause result neither reports nor clears the flag, which leaves it for the result that
      // follows the resume.
      if (!pauseResult) Add(record, L"firstTransferCompleted", WJsonValue(first), allocator);
      AddTail(record, file, list, jobPostData, allocator);
      // PushBack moves the value: record is null afterwards, so AddTail has to come before it.
      files.PushBack(record, allocator);
    });
  }
  Add(document, L"files", std::move(files), allocator);
  return WJsonToText(document);
}

// ---- the state answer ----

int CWebpageUploadTransferThread::MakeStateJson(std::wstring& answer) {
  // Read once, so the members, the state word and the return value agree even if another thread
  // changes the state while the answer is built.
  const int state = GetWebpageTransferState();
  {
    // Cleared for as long as the answer is being made; it is set again, with the time, once the
    // text is ready.
    boost::lock_guard<boost::mutex> lock(pollLock);
    statePolled = false;
  }
  const boost::shared_ptr<CWebpageTransferInfo> request = pageInfo;
  uint64_t total = 0, transferred = 0, speed = 0;
  int totalFileCount = 0, completedCount = 0;
  // Without a manager, as before the job starts, the counters stay zero and lastReportedSpeed is
  // not touched.
  if (const auto job = GetManager()) {
    total = job->GetProgress().GetTotalBytes();
    transferred = job->GetProgress().GetTransferredBytes();
    speed = request->isSpeedCheck ? job->GetAverageSpeed()
                                  : job->GetTransferProgress(transferred, request->virtualTransfer, 0);
    totalFileCount = job->GetTotalFileCount();
    completedCount = job->GetProgress().GetCompletedFileCount();
    speed = SmoothTransferSpeed(speed, lastReportedSpeed, request->useSmoothGraph);
  }
  // maxReportedBytes is a high-water mark. After 500 bytes were reported, a count that fell back
  // to 300 resets nothing; only passing 500 counts as real progress and clears the socket errors.
  if (transferred > maxReportedBytes) {
    maxReportedBytes = transferred;
    ResetSocketErrorCount();
  }

  WJsonDocument document(rapidjson::kObjectType);
  Allocator& allocator = document.GetAllocator();
  Add(document, L"controlID", Text(request->boxId, allocator), allocator);
  Add(document, L"transferID", Narrow(transferId, allocator), allocator);
  Add(document, L"transferBytes", WJsonValue(static_cast<int64_t>(transferred)), allocator);
  Add(document, L"totalBytes", WJsonValue(static_cast<int64_t>(total)), allocator);
  Add(document, L"transferSpeed", WJsonValue(static_cast<int64_t>(speed)), allocator);
  Add(document, L"totalFileCount", WJsonValue(totalFileCount), allocator);
  Add(document, L"transferCompletedFileCount", WJsonValue(completedCount), allocator);

  // While the job runs, the records are built from its files at each call; in an end state they
  // come from the stored result text. In other states the answer has no "files".
  if (state == kTransferring) {
    if (request->showTransferFileStatus) {
      WJsonValue files(rapidjson::kArrayType);
      if (!request->massFileTransfer) {
        const auto jobPostData =
            propertyData ? propertyData->GetPostDataMap() : std::map<std::wstring, std::wstring>();
        // An own reference keeps the list alive through the walk.
        const boost::shared_ptr<CFileInfoList> list = fileInfoList;
        WalkJobFiles(list, [&](const CTransferFileInfo& file) {
          WJsonValue record(rapidjson::kObjectType);
          Add(record, L"fileID", Narrow(file.GetUniqueId(), allocator), allocator);
          Add(record, L"rowID", Narrow(file.GetRowId(), allocator), allocator);
          Add(record, L"boxId", Narrow(file.GetControlId(), allocator), allocator);
          Add(record, L"uploadUrl", Text(file.GetUrlText(), allocator), allocator);
          Add(record, L"clientFilePath", Text(file.GetFilePath(), allocator), allocator);
          Add(record, L"clientFileName", Text(file.GetFileName(), allocator), allocator);
          Add(record, L"rootName", Text(RootName(file), allocator), allocator);
          Add(record, L"fileState", Text(StateWord(file), allocator), allocator);
          Add(record, L"fileSize", WJsonValue(static_cast<int64_t>(file.GetFileSize())), allocator);
          Add(record, L"serverFilePath", Text(ServerPath(file), allocator), allocator);
          Add(record, L"serverFileName", Text(file.GetNewFileName(), allocator), allocator);
          Add(record, L"isFolder", WJsonValue(file.IsFolder()), allocator);
          AddTail(record, file, list, jobPostData, allocator);
          files.PushBack(record, allocator);
        });
      }
      Add(document, L"files", std::move(files), allocator);
    }
  } else if (state >= kComplete && state <= kError) {
    const std::wstring stored = GetResultJson(state);
    WJsonDocument result;
    // An empty or unreadable stored text leaves "files" out; the rest of the answer is still sent.
    if (!stored.empty() && !result.Parse(stored.c_str()).HasParseError()) {
      WJsonValue files;
      // A deep copy into the answer's allocator: result and the memory of its values end with this
      // block, before the answer is written.
      files.CopyFrom(WJsonMember(result, L"files"), allocator);
      Add(document, L"files", std::move(files), allocator);
    }
  }
  Add(document, L"transferState", WJsonValue(StateName(state), allocator), allocator);
  Add(document, L"client_ip", Text(GetLocalIpAddress(), allocator), allocator);

  std::wstring id, code, error;
  {
    // Copied out so that the lock is not held while JSON is built.
    boost::lock_guard<boost::mutex> lock(resourceLock);
    id = resourceId;
    code = resourceCode;
    error = customError;
  }
  // Progress of the listing, in the page's entries and not in files: a folder of 100 files counts
  // as one. The total grows with each later batch, and nothing is shown before the first entries
  // are known.
  if (id == L"makeTransferList" && listTotalFileCount > 0) {
    WJsonValue progress(rapidjson::kObjectType);
    Add(progress, L"completedFileCount", WJsonValue(static_cast<int>(listedFileCount)), allocator);
    Add(progress, L"totalFileCount", WJsonValue(static_cast<int>(listTotalFileCount)), allocator);
    Add(document, L"makeTransferList", std::move(progress), allocator);
  }
  Add(document, L"resourceID", Text(id, allocator), allocator);
  Add(document, L"resourceCode", Text(code, allocator), allocator);
  // No error is a JSON null, which the page can tell from a text.
  Add(document, L"customError", error.empty() ? WJsonValue() : Text(error, allocator), allocator);
  // The cast hands rapidjson a plain bool, the type its boolean constructor takes.
  Add(document, L"stopRetrying", WJsonValue(static_cast<bool>(stopRetrying)), allocator);
  answer = WJsonToText(document);

  {
    // Time and flag change under one lock, and only after the answer is complete, so the time
    // marks the end of the poll and not its start.
    boost::lock_guard<boost::mutex> lock(pollLock);
    lastStatePollTime = Now();
    statePolled = true;
  }
  return state;
}
