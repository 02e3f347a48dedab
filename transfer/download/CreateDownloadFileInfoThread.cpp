#include "transfer/download/CreateDownloadFileInfoThread.h"

#include <boost/pointer_cast.hpp>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <limits>

#include "common/PropertyDataBase.h"
#include "common/UuidHelper.h"
#include "request/Redaction.h"
#include "request/ResponseData.h"
#include "request/VeloCURL.h"
#include "transfer/download/DownloadListing.h"
#include "transfer/job/JobLog.h"
#include "transfer/job/JobContext.h"
#include "transfer/job/TransferRequest.h"
#include "transfer/model/AdditionFileInfo.h"
#include "transfer/model/AdditionFileInfoQueue.h"
#include "transfer/model/DownloadFileInfo.h"
#include "transfer/model/FileInfoList.h"

CCreateDownloadFileInfoThread::CCreateDownloadFileInfoThread(CJobContext* job,
                                                             boost::shared_ptr<CPropertyDataBase> options)
    : CCreateFileInfoBaseThread(job, std::move(options)) {}

CCreateDownloadFileInfoThread::~CCreateDownloadFileInfoThread() {
  // The body uses this object's operations: it ends before the object does.
  StopAndJoin();
}

void CCreateDownloadFileInfoThread::Entry() {
  SetInWork(false);
  if (IsStop()) {
    job->NotifyFileInfoAdded();
    return;
  }
  for (;;) {
    const boost::shared_ptr<CAdditionFileInfoQueue> queue = job->GetAdditionQueue();
    if (!queue || queue->GetCount() == 0) {
      // Marking the list complete also posts the wake-only completion item
      // and wakes the file-info waiters.
      job->SetFileListCompleted(true);
      return;
    }
    if (!WaitForScheduleRoom()) {
      SetInWork(false);
      return;
    }
    // Waits for the page's next record, or for this thread's stop.
    const boost::shared_ptr<CAdditionFileInfo> item = queue->Pop([this] { return IsStop(); });
    SetInWork(true);
    if (IsStop()) {
      SetInWork(false);
      return;
    }
    if (!item) {
      SetInWork(false);
      PauseUnlessStopped(kPollMilliseconds);
    } else if (auto record = boost::dynamic_pointer_cast<CAdditionDownloadFileInfo>(item)) {
      HandleRecord(record);
    }
    SetInWork(false);
    if (IsStop()) {
      job->NotifyFileInfoAdded();
      return;
    }
  }
}

void CCreateDownloadFileInfoThread::HandleRecord(const boost::shared_ptr<CAdditionDownloadFileInfo>& record) {
  if (record->isVirtual) {
    ListVirtualRecord(*record);
    return;
  }
  if (record->fileSize < 0) {
    job->GetJobLog().Basic([&] {
      return L"CCreateDownloadFileInfoThread\t" + record->url + L"\t" + record->printFileName +
             L"\trefused\t\"fileSize\" is not a size\r\n";
    });
    return;
  }
  AddFile(*record, record->url, record->printFileName, static_cast<uint64_t>(record->fileSize));
}

void CCreateDownloadFileInfoThread::ListVirtualRecord(const CAdditionDownloadFileInfo& record) {
  const std::wstring prefix = L"CCreateDownloadFileInfoThread\t" + record.url + L"\t" + record.printFileName;
  job->GetJobLog().Write(CJobLog::Level::kBasic, CJobLog::Form::kBlock, [&] { return prefix + L"\tstart\r\t"; });
  int64_t offset = 0;
  for (;;) {
    // A stop ends a long listing between its pages; the files listed so far
    // stay in the job. The next page waits while the schedule holds its
    // most pending files: a listing runs no further ahead of the transfer
    // than that, however long it is.
    if (offset > 0 && (IsStop() || !WaitForScheduleRoom())) {
      job->GetJobLog().Write(CJobLog::Level::kBasic, CJobLog::Form::kBlock,
                                 [&] { return prefix + L"\tstopped\r\t"; });
      return;
    }
    const DownloadListingPage page = ParseDownloadListingPage(RecieveDownloadFileInfo(record.url, offset));
    if (page.result == DownloadListingResult::kParseError) {
      job->GetJobLog().Write(CJobLog::Level::kBasic, CJobLog::Form::kBlock,
                                 [&] { return prefix + L"\tparse error\r\t"; });
      return;
    }
    if (page.result == DownloadListingResult::kArrayError) {
      job->GetJobLog().Write(CJobLog::Level::kBasic, CJobLog::Form::kBlock,
                                 [&] { return prefix + L"\tarray error\r\t"; });
      return;
    }
    for (const DownloadListingEntry& entry : page.files) {
      // A listing that does not end is ended by the job's bound, whatever
      // its entries are.
      if (!TakeListedEntry(record.url)) return;
      std::wstring refusal = entry.refusal;
      if (refusal.empty() && entry.printFileName.empty() && !record.isFolder) refusal = L"the entry has no name";
      if (refusal.empty() && entry.fileSize > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        refusal = L"\"fileSize\" is not a size";
      if (!refusal.empty()) {
        job->GetJobLog().Basic(
            [&] { return prefix + L"\trefused\t" + entry.printFileName + L"\t" + refusal + L"\r\n"; });
        continue;
      }
      AddFile(record, entry.downloadUrl, entry.printFileName, entry.fileSize);
    }
    offset += static_cast<int64_t>(page.files.size());
    if (page.isFinish) {
      job->GetJobLog().Write(CJobLog::Level::kBasic, CJobLog::Form::kBlock,
                                 [&] { return prefix + L"\tfinish\r\t"; });
      return;
    }
    // A page that is not the last but lists nothing would be asked for
    // again and again at the same offset.
    if (page.files.empty()) {
      job->GetJobLog().Write(CJobLog::Level::kBasic, CJobLog::Form::kBlock,
                                 [&] { return prefix + L"\tempty page\r\t"; });
      return;
    }
  }
}

void CCreateDownloadFileInfoThread::AddFile(const CAdditionDownloadFileInfo& record, const std::wstring& url,
                                            const std::wstring& printFileName, uint64_t fileSize) {
  auto file = boost::dynamic_pointer_cast<CDownloadFileInfo>(
      CFileInfoList::CreateDownloadFileInfo(record.fileType, record.fileKey.data(), record.fileIv.data()));
  if (!file) return;
  file->SetUniqueId(CreateUuidA());
  file->SetUrl(url);
  file->SetFileName(printFileName);
  file->SetNewFileName(printFileName);
  file->SetDownloadPath(record.path);
  file->SetFileSize(static_cast<int64_t>(fileSize));
  file->SetOrigFileSize(fileSize);
  file->isTempSize = record.isTempFileSize;
  file->SetFolderName(record.rootFolderName);
  file->SetFolder(record.isFolder);
  // The name and the sub-folder may not lead out of the download folder: a
  // refused target gets no path and is handed on flagged to be passed over
  // with its record, so the job reports it and nothing is created for it.
  TransferErrorInfo refusal;
  const std::wstring target = file->GetDownloadFullPath(&refusal);
  file->SetFilePath(target);
  if (target.empty() && refusal.code != 0) {
    file->SetShouldTransferPass(true);
    file->SetErrorTexts(refusal.FormatCode(), refusal.message + L" " + refusal.detail, refusal.title);
    job->GetJobLog().Basic(
        [&] { return L"CCreateDownloadFileInfoThread\t" + record.url + L"\trefused\t" + refusal.detail + L"\r\n"; });
  }
  file->SetRowId(record.rowId);
  file->SetControlId(record.controlId);
  file->SetServerHost(record.serverHost);
  file->SetServerId(record.serverId);
  file->SetServerGroupId(record.serverGroupId);
  file->SetServerLatitude(record.serverLatitude);
  file->SetServerLongitude(record.serverLongitude);
  file->SetUsePresignedUrl(record.usePresignedUrl);
  file->SetPostDataMap(record.GetPostData());
  file->SetMrtInfoMap(record.GetMrtInfo());

  std::wstring unused;
  if (record.CallFolderCallback(record.url, file->GetFilePath(), printFileName, record.path, fileSize, 0, 0, unused))
    return;
  job->AddFileToSchedule(file);
}

std::string CCreateDownloadFileInfoThread::RecieveDownloadFileInfo(const std::wstring& url, int64_t offset) {
  std::wstring pageUrl = url;
  if (pageUrl.find(L'?') == std::wstring::npos) pageUrl += L"?";
  pageUrl += L"&_offset=" + std::to_wstring(offset);

  CVeloCURL curl(options->browserInfo, options->connectTimeoutSecond, options->socketTimeoutSecond,
                 options->useProxy, options->proxyUserID, options->proxyPassword, true);
  curl.proxyUrlProvider = job->GetProxyLookup();
  curl.formFields.charset = options->charset;
  curl.SetUrl(false, pageUrl, L"");
  curl.SetOrigin(options->origin);
  curl.SetReferer(options->referer);
  curl.SetUserAgent(options->userAgent);
  curl.SetCookie(options->cookie, options->JSessionId);
  curl.AddHeader(L"Accept", TRANSFER_ACCEPT_TYPES);
  curl.AddHeader(L"Cache-Control", L"no-cache");
  // A stop ends the page at once, however slow or silent the server is.
  curl.stopRequested = [this] { return IsStop() || job->IsCancel() || job->IsError(); };
  CResponseData response("UTF-8", false, nullptr, nullptr);
  response.maxBufferedBody = kMaxListingPageBytes;
  curl.SetHeaderData(&response);
  curl.SetWriteCallback(&response, &WriteBodyToText);

  const int result = curl.SendRequest(false, nullptr, nullptr, nullptr, nullptr);
  // The page in its UTF-8 form is the one copy of it kept: the parse reads
  // it in place.
  std::string body = response.bodyCapReached ? std::string() : response.GetBodyUtf8();
  std::string().swap(response.bodyText);
  const auto dump = [&] {
    job->GetJobLog().Http([&] {
      return L"RecieveDownloadFileInfo\r\n\r\n" + curl.GetRequestText() + L"\r\n" + response.GetHeaderText() +
             RedactAnswerText(AnswerTextForLog(body));
    });
  };
  if (result != 0) {
    const std::wstring why = response.bodyCapReached
                                 ? L"the page is larger than " + std::to_wstring(kMaxListingPageBytes) + L" bytes"
                                 : GetCurlErrorText(result);
    job->GetJobLog().Basic([&] { return L"RecieveDownloadFileInfo\t" + why + L" error\r\n"; });
    // What was read of a refused page is not logged: it may be most of it.
    if (!response.bodyCapReached) dump();
    return {};
  }
  dump();
  if (!response.IsStatusOk()) return {};
  return body;
}
