/*
 * Polls the server for the files and slices of a relay job and feeds them to the job's download
 * schedule. Entry runs the loop on one reused HTTP client. Each Poll sends either the file ids
 * gathered by AddFileId or a plain request, parses the answer and passes its entries to
 * HandleFile, which adds unknown files to the job and queues their slices. The id set is shared
 * with the callers of AddFileId and guarded by idLock. The loop ends on a stop, on a finish answer
 * with no ids waiting, or after too many failed rounds.
 */
#include "transfer/download/GetDownloadSliceInfoThread.h"

#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/thread.hpp>
#include <chrono>

#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "request/Redaction.h"
#include "request/ResponseData.h"
#include "request/VeloCURL.h"
#include "transfer/download/CreateDownloadFileInfoThread.h"
#include "transfer/download/DownloadListing.h"
#include "transfer/download/DownloadJobContext.h"
#include "transfer/job/JobLog.h"
#include "transfer/job/ScheduleBaseThread.h"
#include "transfer/job/TransferRequest.h"
#include "transfer/model/DownloadFileInfo.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/FileSlice.h"

namespace {

// The same pause serves three waits: for the schedule to exist, after a failed round, and while
// the schedule's request queue is too long.
constexpr int kRetryPauseMs = 1000;

// A compact JSON array of the ids as strings.
std::wstring IdArrayJson(const std::set<std::string>& ids) {
  std::wstring text = L"[";
  for (const std::string& id : ids) {
    // The opening bracket is already in the text, so a length above 1 means an id precedes this
    // one: ids a and b give ["a","b"], and an empty set gives [].
    if (text.size() > 1) text += L",";
    text += L"\"";
    for (const wchar_t c : Utf8ToWide(id)) {
      if (c == L'"' || c == L'\\') {
        text += L'\\';
        text += c;
      } else if (c < 0x20) {
        text += (boost::wformat(L"\\u%04x") % static_cast<unsigned>(c)).str();
      } else {
        text += c;
      }
    }
    text += L"\"";
  }
  return text + L"]";
}

}  // namespace

CGetDownloadSliceInfoThread::CGetDownloadSliceInfoThread(CDownloadJobContext* job,
                                                         boost::shared_ptr<CPropertyDataBase> options)
    : CCreateFileInfoBaseThread(job, std::move(options)), downloadJob(job) {}

CGetDownloadSliceInfoThread::~CGetDownloadSliceInfoThread() {
  // The body uses this object's members: it ends before they do.
  StopAndJoin();
}

// The id goes out with the next poll that is prepared; adding the same id twice before then sends
// it once.
void CGetDownloadSliceInfoThread::AddFileId(const std::string& fileId) {
  boost::lock_guard<boost::mutex> lock(idLock);
  requestedIds.insert(fileId);
}

const CJobLog& CGetDownloadSliceInfoThread::JobLog() const { return job->GetJobLog(); }

void CGetDownloadSliceInfoThread::Entry() {
  // The relay job learns its files only through this thread.
  job->SetFileListCompleted(true);
  CVeloCURL client(options->browserInfo, options->connectTimeoutSecond, options->socketTimeoutSecond,
                   options->useProxy, options->proxyUserID, options->proxyPassword, true);
  client.proxyUrlProvider = job->GetProxyLookup();
  SetInWork(true);
  // Stays true until the first answer with a good HTTP status, so polls repeated after early
  // failures still carry the retry mark.
  bool retry = true;
  bool idsSent = false;
  while (!IsStop()) {
    // Waiting for the schedule does not count as a failed round.
    if (!job->GetScheduleThread()) {
      PauseUnlessStopped(kRetryPauseMs);
      continue;
    }
    // Tested before each poll, so the job fails after kMaxFailedRounds + 1 failures without a
    // files answer between them: with a limit of 3, the fourth failure ends it.
    if (failedRounds > kMaxFailedRounds) {
      FailJob();
      break;
    }
    if (!Poll(client, retry, idsSent)) break;
  }
  SetInWork(false);
  job->PostTransferCompletedItem(false);
}

// Only records the error on the job; Entry then leaves the loop and still does its closing steps.
void CGetDownloadSliceInfoThread::FailJob() {
  TransferErrorInfo error(options->retryTransferCount, options->retryTransferDelay);
  error.SetFlag1(false);
  error.SetType(L"Runtime");
  error.SetTitle(L"Failed to receive file slice info.");
  error.SetMessage(L"Failed to receive file slice info.");
  error.SetCode(100011);
  error.SetStep(L"receive_filesliceinfo");
  job->SetErrorInfo(error);
}

// The client is reused, so everything is set again after Reset for each poll.
void CGetDownloadSliceInfoThread::PreparePoll(CVeloCURL& client, bool retry, bool& idsSent) {
  client.Reset();
  client.formFields.charset = options->charset;
  client.SetUrl(false, options->GetDownloadSliceInfoUrl(), L"");
  client.SetUserAgent(options->userAgent);
  client.SetCookie(options->cookie, options->JSessionId);
  client.receiveBufferSize = kTransferReceiveBufferSize;
  client.AddNoProxyHosts(options->whiteList);
  client.SetTcpKeepAlive();
  client.AddHeader(L"Cache-Control", L"no-cache");
  client.AddHeaders(options->GetCustomHeaderMap());

  client.AddFormFieldA(L"_relayTransferId", options->relayTransferId, false);
  client.AddFormFieldA(L"_deviceId", options->deviceId, false);
  {
    // Held from reading the ids to clearing them, so an id added meanwhile cannot be erased
    // unsent.
    boost::lock_guard<boost::mutex> lock(idLock);
    if (requestedIds.empty()) {
      client.AddFormField(false, L"_retry", retry ? L"true" : L"false");
    } else {
      client.AddFormField(false, L"_fileIds", IdArrayJson(requestedIds));
      client.AddFormField(false, L"_retry", L"true");
      requestedIds.clear();
      idsSent = true;
    }
  }
}

// Returns false only when a stop interrupts HandleFile's wait; failed rounds return true and leave
// the decision to Entry's counter.
bool CGetDownloadSliceInfoThread::Poll(CVeloCURL& client, bool& retry, bool& idsSent) {
  PreparePoll(client, retry, idsSent);

  // A stop ends the poll at once; an answer is held and parsed whole, so
  // it has the listing page's bound.
  client.stopRequested = [this] { return IsStop() || job->IsCancel() || job->IsError(); };
  CResponseData response(options->charset, options->isEncryptMetaData, options->fileKey, options->fileIv);
  response.maxBufferedBody = CCreateDownloadFileInfoThread::kMaxListingPageBytes;
  client.SetHeaderData(&response);
  client.SetWriteCallback(&response, &WriteBodyToText);
  const int result = client.SendRequest(options->isEncryptMetaData, options->fileKey, options->fileIv, nullptr,
                                        nullptr);
  if (result != CURLE_OK) {
    ++failedRounds;
    const std::wstring why =
        response.bodyCapReached
            ? L"the answer is larger than " + std::to_wstring(CCreateDownloadFileInfoThread::kMaxListingPageBytes) +
                  L" bytes"
            : GetCurlErrorText(result);
    Log([&] { return L"CGetDownloadSliceInfoThread\t" + client.GetUrl() + L"\t" + why + L"\tFailed\r\n"; });
    PauseUnlessStopped(kRetryPauseMs);
    return true;
  }
  // The answer in its UTF-8 form is the one copy of it kept: the parse
  // reads it in place.
  std::string body = response.IsStatusOk() ? response.GetBodyUtf8() : std::move(response.bodyText);
  // Swapping with a temporary releases the buffer's memory, which clear() need not do.
  std::string().swap(response.bodyText);
  // Must come before the parse, which takes the body by move.
  job->GetJobLog().Http([&] {
    return L"CGetDownloadSliceInfoThread\r\n\r\n" + client.GetRequestText() + L"\r\n" + response.GetHeaderText() +
           RedactAnswerText(AnswerTextForLog(body));
  });
  if (!response.IsStatusOk()) {
    ++failedRounds;
    Log([&] {
      return (boost::wformat(L"CGetDownloadSliceInfoThread\t%ls\t HttpStatusCode : %d\tHttp error\r\n") %
              client.GetUrl() % response.GetStatusCode())
          .str();
    });
    PauseUnlessStopped(kRetryPauseMs);
    return true;
  }
  retry = false;

  const RelayAnswer answer = ParseRelaySliceAnswer(std::move(body));
  switch (answer.kind) {
    case RelayAnswerKind::kFinish: {
      {
        boost::lock_guard<boost::mutex> lock(idLock);
        // Checked under the lock: ids added while this poll was running keep the loop alive, and
        // the next poll sends them.
        if (requestedIds.empty()) SetStop(true);
      }
      job->PostTransferCompletedItem(false);
      return true;
    }
    case RelayAnswerKind::kEmpty:
    case RelayAnswerKind::kUnusable:
      // An empty answer counts as a failure too, so a server that keeps sending nothing eventually
      // fails the job.
      ++failedRounds;
      PauseUnlessStopped(kRetryPauseMs);
      return true;
    case RelayAnswerKind::kFiles:
      break;
  }
  failedRounds = 0;
  for (const RelayFileEntry& entry : answer.files)
    if (!HandleFile(entry, idsSent)) return false;
  return true;
}

bool CGetDownloadSliceInfoThread::HandleFile(const RelayFileEntry& entry, bool idsSent) {
  // Holds the entry back while the schedule has more than kMaxQueuedScheduleRequests requests
  // queued, so answers cannot outrun the downloads. A missing schedule does not block here.
  for (;;) {
    const auto schedule = job->GetScheduleThread();
    if (!schedule || schedule->GetQueuedRequestCount() <= kMaxQueuedScheduleRequests) break;
    if (!PauseUnlessStopped(kRetryPauseMs)) return false;
  }
  const std::wstring prefix = L"CGetDownloadSliceInfoThread\t" + Utf8ToWide(entry.fileId) + L"\t" + entry.printFileName;
  if (!entry.refusal.empty()) {
    Log([&] { return prefix + L"\trefused\t" + entry.refusal + L"\r\n"; });
    return true;
  }

  // A file may appear in several answers; once it is known, only its further slices are queued.
  auto file = boost::dynamic_pointer_cast<CDownloadFileInfo>(job->FindFileInfo(entry.fileId));
  if (!file) {
    DownloadFileEntry fileEntry;
    fileEntry.type = entry.encrypt == 1 ? 1 : 0;
    fileEntry.url = entry.downloadUrl;
    fileEntry.fileName = entry.printFileName;
    fileEntry.fileSize = entry.fileSize;
    fileEntry.uniqueId = entry.fileId;
    fileEntry.downloadPath = job->GetFileList()->downloadPath;
    fileEntry.folderName = entry.subFolder;
    fileEntry.isFolder = entry.isFolder;
    // The pointer is borrowed: the entry keeps ownership and lives in the answer that Poll holds
    // during this call.
    fileEntry.mrtInfo = entry.mrtInfo.get();
    fileEntry.controlId = entry.boxId;
    fileEntry.isCompress = entry.isCompress;
    fileEntry.key = options->fileKey;
    fileEntry.iv = options->fileIv;
    file = downloadJob->AddDownloadFileInfo(fileEntry);
    if (!file) {
      Log([&] { return prefix + L"\tnot added\r\n"; });
      return true;
    }
    // idsSent is never reset, so from the first poll that carries ids onwards, newly added files
    // no longer raise the job's total.
    if (!idsSent) job->AddTotalBytes(entry.fileSize);
    if (file->IsShouldTransferPass()) {
      Log([&] { return prefix + L"\trefused\t" + file->GetErrorMessage() + L"\r\n"; });
      // The schedule reports the refused target and passes the file over,
      // so the job does not wait for it.
      if (const auto schedule = job->GetScheduleThread()) schedule->PushNextRequest(entry.fileId);
      return true;
    }
    // A file can already be complete when it is added; it is reported at once, the schedule is
    // asked to go on, and its slices are not queued.
    if (file->IsTransferCompleted()) {
      job->PostTransferCompletedItem(true);
      job->RequestNextSchedule();
      return true;
    }
  }
  // Slices that arrive for a file already completed or passed over are dropped.
  if (file->IsTransferCompleted() || file->IsShouldTransferPass()) return true;

  downloadJob->QueueServerSlices(file, entry.slices, prefix);
  return true;
}
