// CActivateTransferThread: what an upload job tells the servers its request
// names. The callback server hears of the job's start and end (with the
// housekeeping of each outcome), the relay receiver gets the list of
// uploaded files or the announcement of a relay transfer, and the response
// server the job's progress and each finished file. No notice changes the
// job: a notice that is not delivered is logged, or kept for the relay list
// manager, and the job goes on as it would have.
#include <filesystem>
#include <memory>
#include <system_error>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <boost/thread/locks.hpp>

#include "common/JsonValue.h"
#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "common/VeloLog.h"
#include "common/VeloTransferLog.h"
#include "notify/RelayFileListManagerThread.h"
#include "notify/SendLogTransferManager.h"
#include "notify/SendRelayFileSliceManager.h"
#include "page/download/CallbackPost.h"
#include "page/upload/ActivateTransferThread.h"
#include "page/upload/FileRecordJson.h"
#include "remote/FileDBManager.h"
#include "remote/RealTimeScheduleManager.h"
#include "request/ResponseData.h"
#include "request/VeloCURL.h"
#include "service/VelosvcConfig.h"
#include "store/RelayFileList.h"
#include "store/TransferInfoDBManager.h"
#include "transfer/job/TransferManagerBaseThread.h"
#include "transfer/job/TransferProgress.h"
#include "transfer/job/TransferRequest.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/TransferInfo.h"
#include "transfer/model/UploadFileInfo.h"
#include "tray/VelotrayManager.h"

namespace {

// Each notice is tried as often as a callback document, one attempt right
// after the other.
constexpr int kNoticeAttempts = kCallbackAttempts;
constexpr int kServiceErrorLevel = 16;
constexpr int kTimeStamp = 1;

using namespace upload_json;

bool HasHttpScheme(const std::wstring& url) {
  return url.rfind(L"http://", 0) == 0 || url.rfind(L"https://", 0) == 0;
}

// One request to a server of the job, set up from the job's options: its
// time-outs and proxy settings, Origin, referer, user agent and cookie, and
// the two headers every notice carries.
std::unique_ptr<CVeloCURL> MakeNoticeClient(const CPropertyDataBase& options, const std::wstring& url,
                                            bool multipart) {
  auto client = std::make_unique<CVeloCURL>(options.browserInfo, options.connectTimeoutSecond,
                                            options.socketTimeoutSecond, options.useProxy, options.proxyUserID,
                                            options.proxyPassword, multipart);
  client->SetUrl(false, url, std::wstring());
  PrepareJobClient(*client, options, false);
  client->SetCookie(options.cookie, options.JSessionId);
  client->AddHeader(L"Accept", TRANSFER_ACCEPT_TYPES);
  client->AddHeader(L"Cache-Control", L"no-cache");
  return client;
}

// A notice of named fields and its answer.
class NoticeRequest {
 public:
  NoticeRequest(const CPropertyDataBase& options, const std::wstring& url)
      : client(MakeNoticeClient(options, url, true)), answer(options.charset, false, nullptr, nullptr) {}

  void AddField(const std::wstring& name, const std::wstring& value) { client->AddFormField(false, name, value); }

  // The libcurl code: 0 when the exchange completed, whatever the status.
  int Send() {
    client->SetHeaderData(&answer);
    client->SetWriteCallback(&answer, &WriteBodyToText);
    return client->SendRequest(false, nullptr, nullptr, nullptr, nullptr);
  }
  int Status() const { return answer.GetStatusCode(); }
  bool Delivered(int code) const { return code == 0 && answer.IsStatusOk(); }
  std::wstring Body() const { return answer.GetBody(); }

 private:
  std::unique_ptr<CVeloCURL> client;
  CResponseData answer;
};

}  // namespace

// ---- callback notices ----

std::wstring CActivateTransferThread::GetCallbackUrl() {
  const std::wstring& url = transferInfo->callbackUrl;
  if (HasHttpScheme(url)) return url;
  const std::wstring base = CVelosvcConfig::GetInstance()->GetOrigCallbackUrl();
  if (base.empty() || url.empty() || !HasHttpScheme(base)) return url;
  // Joined as given: a base ending in "/" and a value starting with one
  // keep both.
  const bool slash = base.back() != L'/' && url.front() != L'/';
  return base + (slash ? L"/" : L"") + url;
}

void CActivateTransferThread::PostCallbackNotice(const wchar_t* logPrefix, const std::wstring& body) {
  const std::wstring url = GetCallbackUrl();
  if (url.empty()) return;
  CVeloTransferLog log(false, propertyData);
  PostCallbackDocument([&] { return MakeNoticeClient(*propertyData, url, false); }, url, logPrefix, body, log);
}

bool CActivateTransferThread::CallbackTransferStart() {
  // The relay-slice notifier keeps the transfer's row and runs its sender
  // (what it does without a relay URL is its own affair).
  const auto relay = CSendRelayFileSliceManager::GetInstance();
  if (relay->ReplaceRelayFileSlice(transferId, transferInfo->fileListUrl))
    relay->AddRelayFileSlice(transferId, transferInfo->fileListUrl, false);
  PostCallbackNotice(L"Callback TransferStart\t", MakeTransferResult(L"transferStart", fileInfoList, false));
  return true;
}

void CActivateTransferThread::StartRequestSchedule() {
  const CTransferInfo& request = *transferInfo;
  if (!request.scheduleId.empty() && request.realTimeSchedule && !baseFolder.empty()) {
    const auto schedules = CRealTimeScheduleManager::GetInstance();
    // The watcher looks at the folder with the rights of the account that
    // asked for the schedule, after a restart too.
    // A schedule of another account with the same id is left as it is, and
    // so is its watcher.
    if (schedules->UpsertRealTimeSchedule(request.scheduleId, baseFolder, false, Requester()))
      schedules->AddRealTimeSchedule(request.scheduleId);
  }
}

void CActivateTransferThread::OpenRequestSchedule() {
  std::string& scheduleId = transferInfo->scheduleId;
  if (scheduleId.empty()) return;
  if (!CRealTimeScheduleManager::GetInstance()->MayUseSchedule(scheduleId, Requester())) {
    LogEntry(L"CActivateTransferThread the scheduleId belongs to another account's schedule\r\n");
    scheduleId.clear();
    return;
  }
  // The registry is the account's from its first open on, before any
  // schedule row is written: another account's upload with the same id,
  // even one that runs at the same time, neither reads nor writes it, and
  // stores no schedule (its watcher would use the registry).
  if (!CFileDBManager::GetInstance()->OpenFileDataDB(scheduleId, Requester())) {
    LogEntry(L"CActivateTransferThread the scheduleId's file registry is another account's or cannot be opened\r\n");
    scheduleId.clear();
  }
}

void CActivateTransferThread::CallbackTransferCompleted(boost::shared_ptr<CFileInfoList> list) {
  CTransferInfo& request = *transferInfo;
  FinishRelayFileSlice();
  if (!request.lastFolderMonitoringUrl.empty()) {
    // The tray's folder monitor reads the file itself: it is closed here
    // and removed once the tray has answered.
    store->CloseLastFolderDB(transferId);
    CVelotrayManager::GetInstance()->InsertLastFolderMonitor(request.GetUserName(), transferId);
    store->RemoveLastFolderDB(transferId);
  }
  if (request.safeRelayTransfer) {
    std::wstring text;
    if (!SendDownloadFileList(list, text)) KeepRelayFileList(text);
  }
  StartRequestSchedule();
  PostCallbackNotice(L"Callback TransferCompleted\t", MakeTransferResult(L"transferCompleted", list, true));
  RemoveArchives(list);
  RemoveTransferState();
  CancelTransfer();
}

void CActivateTransferThread::CallbackTransferCancel(boost::shared_ptr<CFileInfoList> list) {
  PostCallbackNotice(L"Callback TransferCancel\t", MakeTransferResult(L"transferCancel", list, true));
  RemoveArchives(list);
  bool notify = false;
  {
    boost::lock_guard<boost::mutex> lock(stopLock);
    notify = cancelNotify;
  }
  if (notify) RemoveTransferState();
  CloseTransferStores();
  store->RemoveVirtualFileInfoDB(transferId);
  CancelTransfer();
}

void CActivateTransferThread::CallbackTransferError(boost::shared_ptr<CFileInfoList> list) {
  PostCallbackNotice(L"Callback TransferError\t", MakeTransferResult(L"transferError", list, true));
  // The retry scheduler counts its delay from here, on its own (UTC) clock.
  transferInfo->lastTransferTime = boost::posix_time::microsec_clock::universal_time();
  SaveTransferInfo();
  CancelTransfer();
  terminated = true;
  const auto job = GetManager();
  const std::wstring logPath = job ? job->GetTransferLogPath() : std::wstring();
  CSendLogTransferManager::GetInstance()->UpsertLogInfo(transferId, transferInfo->sendLogUrl, logPath);
  RemoveArchives(list);
}

void CActivateTransferThread::RemoveArchives(const boost::shared_ptr<CFileInfoList>& list) {
  if (!transferInfo->isCompress) return;
  WalkJobFiles(list, [](const CTransferFileInfo& file) {
    // A file that cannot be removed is left; the others still go.
    std::error_code ignored;
    std::filesystem::remove(std::filesystem::path(WideToUtf8(file.GetFilePath())), ignored);
  });
}

// ---- the relay receiver ----

bool CActivateTransferThread::SendDownloadFileList(const boost::shared_ptr<CFileInfoList>& list,
                                                   std::wstring& text) {
  const CTransferInfo& request = *transferInfo;
  if (request.fileListUrl.empty() || request.newRelayTransfer) return true;
  WJsonDocument document(rapidjson::kObjectType);
  Allocator& allocator = document.GetAllocator();
  Add(document, L"transferId", Narrow(transferId, allocator), allocator);
  Add(document, L"targetDeviceId", Text(request.targetDeviceId, allocator), allocator);
  WJsonValue files(rapidjson::kArrayType);
  WalkJobFiles(list, [&](const CTransferFileInfo& file) {
    WJsonValue record(rapidjson::kObjectType);
    AddFileListMembers(record, file, allocator);
    AddEncryptFileSize(record, file, allocator);
    files.PushBack(record, allocator);
  });
  Add(document, L"files", std::move(files), allocator);
  text = WJsonToText(document);

  CVeloLog log;
  for (int attempt = 0; attempt < kNoticeAttempts; ++attempt) {
    NoticeRequest post(*propertyData, request.fileListUrl);
    post.AddField(L"_param", text);
    const int code = post.Send();
    if (post.Delivered(code)) return true;
    if (code == 0)
      log.Write(kServiceErrorLevel, kTimeStamp,
                L"SendDownloadFileList\t" + std::to_wstring(post.Status()) + L"\r\n" + post.Body() + L" Failed\r\n");
    else
      log.Write(kServiceErrorLevel, kTimeStamp, L"SendDownloadFileList\t" + GetCurlErrorText(code) + L"\t Failed\r\n");
  }
  return false;
}

void CActivateTransferThread::AddRelayFileList() {
  CTransferInfo& request = *transferInfo;
  if (request.fileListUrl.empty() || request.isSentFileInfoList || request.safeRelayTransfer ||
      request.newRelayTransfer)
    return;
  WJsonDocument document(rapidjson::kObjectType);
  Allocator& allocator = document.GetAllocator();
  Add(document, L"transferId", Narrow(transferId, allocator), allocator);
  Add(document, L"targetDeviceId", Text(request.targetDeviceId, allocator), allocator);
  const std::wstring text = WJsonToText(document);

  CVeloLog log;
  for (int attempt = 0; attempt < kNoticeAttempts; ++attempt) {
    log.Write(kServiceErrorLevel, kTimeStamp, text + L"\r\n");
    NoticeRequest post(*propertyData, request.fileListUrl);
    post.AddField(L"_param", text);
    if (post.Delivered(post.Send())) {
      request.isSentFileInfoList = true;
      store->SetSentFileInfoList(transferId, true);
      return;
    }
  }
  KeepRelayFileList(text);
}

void CActivateTransferThread::KeepRelayFileList(const std::wstring& text) {
  auto list = boost::make_shared<CRelayFileList>(transferId, transferInfo->fileListUrl, text, 0);
  list->firstTransferTime = boost::posix_time::microsec_clock::local_time();
  // Handed over only once stored, so that it outlives the process.
  if (store->ReplaceRelayFileList(list)) CRelayFileListManagerThread::GetInstance()->AddRelayFileList(list);
}

void CActivateTransferThread::FinishRelayFileSlice() {
  const auto relay = CSendRelayFileSliceManager::GetInstance();
  if (relay->SetRelayFileSliceFinish(transferId)) relay->AddRelayFileSlice(transferId, transferInfo->fileListUrl, true);
}

// ---- the response server ----

void CActivateTransferThread::SendTransferStatus() {
  int64_t transferred = 0, total = 0, speed = 0;
  int32_t fileCount = 0, completed = 0;
  if (const auto job = GetManager()) {
    CTransferProgress& progress = job->GetProgress();
    transferred = static_cast<int64_t>(progress.GetTransferredBytes());
    total = static_cast<int64_t>(progress.GetTotalBytes());
    speed = static_cast<int64_t>(job->GetTransferProgress(progress.GetTransferredBytes(), false, 0));
    fileCount = job->GetTotalFileCount();
    completed = progress.GetCompletedFileCount();
  }
  const std::wstring url = propertyData->responseServer;
  if (url.empty()) return;
  WJsonDocument document(rapidjson::kObjectType);
  Allocator& allocator = document.GetAllocator();
  Add(document, L"transferBytes", WJsonValue(transferred), allocator);
  Add(document, L"totalBytes", WJsonValue(total), allocator);
  Add(document, L"transferSpeed", WJsonValue(speed), allocator);
  Add(document, L"totalFileCount", WJsonValue(fileCount), allocator);
  Add(document, L"transferCompletedFileCount", WJsonValue(completed), allocator);
  NoticeRequest post(*propertyData, url);
  post.AddField(L"_action", L"transferStatus");
  post.AddField(L"_param", WJsonToText(document));
  post.Send();
}

void CActivateTransferThread::SendFileTransferCompleted(boost::shared_ptr<CTransferFileInfo> file) {
  if (!file) return;
  const CTransferInfo& request = *transferInfo;
  const auto upload = boost::dynamic_pointer_cast<CUploadFileInfo>(file);
  const std::wstring path = file->GetFilePath();
  std::wstring folder = upload ? upload->GetRootFolderName() : std::wstring();
  if (folder.empty()) {
    const size_t cut = path.find_last_of(L'/');
    if (cut != std::wstring::npos) folder = path.substr(0, cut);
  }
  const auto size = static_cast<int64_t>(file->GetFileSize());
  // Written only while the job's last-folder store is open, that is for a
  // request with a last-folder monitoring URL.
  store->UpsertLastFolderInfo(transferId, path, file->GetFileName(), size, folder, request.lastFolderMonitoringUrl);
  if (!request.scheduleId.empty() && request.realTimeSchedule && !baseFolder.empty())
    CFileDBManager::GetInstance()->UpsertFileInfo(request.scheduleId, path, file->GetFileName(), size,
                                                  std::wstring());

  const std::wstring url = propertyData->responseServer;
  if (url.empty()) return;
  WJsonDocument document(rapidjson::kObjectType);
  Allocator& allocator = document.GetAllocator();
  Add(document, L"filePath", Text(path, allocator), allocator);
  Add(document, L"fileName", Text(file->GetFileName(), allocator), allocator);
  Add(document, L"fileSize", WJsonValue(size), allocator);
  Add(document, L"serverFileName", Text(file->GetNewFileName(), allocator), allocator);
  Add(document, L"serverFilePath", Text(upload ? upload->GetServerFilePath() : std::wstring(), allocator),
      allocator);
  NoticeRequest post(*propertyData, url);
  post.AddField(L"_action", L"fileTransferCompleted");
  post.AddField(L"_param", WJsonToText(document));
  post.Send();
}
