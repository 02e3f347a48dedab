/*
 * Runs one download session of a job: a worker thread takes slice items from the shared queue,
 * fetches their bytes over HTTP and settles each item. Entry is the loop; it sends an item through
 * ExecuteGetFileSlice, then drops, requeues or reports it by the result and the retry and front
 * flags. GetFileSlice gathers a SliceFetch once, and AttemptSlice sends one request per redirect
 * step and passes the answer to TakeSliceAnswer, RefusedSlice or EvaluateTransferFailure. A
 * slice's transferred byte count is its resume point, so ResolveItem waits for queued blocks
 * before that count is read. The scheduled slice count is lowered when an item is settled, not
 * while it goes back to the queue.
 */
#include "transfer/download/DownloadTransferThread.h"

#include <algorithm>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <optional>

#include "common/CryptoHelper.h"
#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "request/AnswerTags.h"
#include "request/Redaction.h"
#include "request/RedirectPolicy.h"
#include "request/UrlBuilder.h"
#include "request/VeloCURL.h"
#include "transfer/download/DownloadData.h"
#include "transfer/download/DownloadJobContext.h"
#include "transfer/job/JobLog.h"
#include "transfer/job/JobOutcome.h"
#include "transfer/job/JobStopEvent.h"
#include "transfer/job/TransferRequest.h"
#include "transfer/model/DownloadFileInfo.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/FileSlice.h"
#include "transfer/model/NasDownloadFileInfo.h"
#include "transfer/model/TransferErrorInfo.h"
#include "transfer/model/TransferItem.h"
#include "transfer/model/TransferItemQueue.h"

namespace {

// Both texts are compared whole with the server's body or error message, so a change of one
// character here turns a retry into a reported failure.
constexpr wchar_t kSliceMissing[] = L"The slice does not exist";
constexpr wchar_t kSliceInvalid[] = L"The slice is not valid";

boost::posix_time::ptime Now() { return boost::posix_time::microsec_clock::universal_time(); }

// A 403 alone is not enough: it can also be a plain refusal. Only the two exact texts, with no
// trimming or case folding, send the slice to SliceMissingRetry.
bool IsSliceMissing(int status, const std::wstring& text) {
  return status == 403 && (text == kSliceMissing || text == kSliceInvalid);
}

}  // namespace

// Accepts ASCII digits only, so a sign, a space or an empty text fails. On failure the caller's
// value is left untouched.
bool CDownloadTransferThread::ReadDecimal(const std::wstring& text, int64_t limit, int64_t& value) {
  if (text.empty()) return false;
  int64_t number = 0;
  for (const wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
    const int digit = c - L'0';
    // Tests before multiplying, so the sum cannot overflow. With limit 2147483647, the text
    // 2147483648 reaches number 214748364 and digit 8; (2147483647 - 8) / 10 is 214748363, which
    // is smaller, so it is refused. A last digit of 7 gives 214748364 and passes.
    if (number > (limit - digit) / 10) return false;
    number = number * 10 + digit;
  }
  value = number;
  return true;
}

CDownloadTransferThread::CDownloadTransferThread(int32_t sessionIndex, CDownloadJobContext& job,
                                                 boost::shared_ptr<CPropertyDataBase> options,
                                                 boost::shared_ptr<CFileInfoList> fileList,
                                                 CTransferItemQueue* workQueue)
    : CTransferBaseThread(sessionIndex, job, std::move(options), std::move(fileList), workQueue),
      downloadJob(job) {
  // Entry may run at once on the new thread, so the start waits for the constructor body, when
  // downloadJob and the base members are already set.
  StartThread();
}

// Joins here, while the members Entry uses still exist. The loop's only return is on an item of
// type 0, so one has to reach this session for the join to end.
CDownloadTransferThread::~CDownloadTransferThread() { Join(); }

const CJobLog& CDownloadTransferThread::JobLog() const { return job.GetJobLog(); }

// Each pass settles one item in one of three ways: finished or dropped (next schedule requested,
// scheduled count lowered), put back in the queue (count unchanged, as the item is still
// scheduled), or failed for good with the error set on the job. A new exit from the loop body has
// to keep to one of these, or the count no longer matches the queue.
void CDownloadTransferThread::Entry() {
  for (;;) {
    const boost::shared_ptr<CTransferItem> item = workQueue->WaitPop();
    if (!item) continue;
    if (item->GetType() == 0) return;
    if (item->GetType() != 1) continue;
    // A new record for each item, so an error left by an earlier slice cannot be mistaken for this
    // one's. GetFileSlice relies on this when it tests error.code against zero.
    TransferErrorInfo error(options->retryTransferCount, options->retryTransferDelay);
    const std::string key = item->GetUniqueId();
    // The shared pointer keeps the file object alive during the fetch even if the list lets it go.
    // That is why a failure below looks the key up again instead of testing this pointer.
    const auto file = boost::dynamic_pointer_cast<CDownloadFileInfo>(fileList->FindFileInfo(key));
    if (!file) {
      // The file left the job (finished, cancelled or passed): its slice is
      // dropped and the session goes on with the others.
      job.GetJobLog().Debug([&] { return "DownloadTransferThread\t" + key + "\tErase FileInfo\r\n"; });
      job.RequestNextSchedule();
      job.DecreaseScheduledSliceCount();
      continue;
    }
    const std::wstring url = file->GetUrl(sessionIndex);
    const std::wstring name = file->GetNewFileName();
    const std::wstring range = L"\tstartOffset: " + std::to_wstring(item->GetStartOffset()) + L"\tendOffset: " +
                               std::to_wstring(item->GetEndOffset());
    if (file->IsTransferPass()) {
      Log([&] { return L"GetFileSlice\t" + url + L"\t" + name + range + L"\tGetFileSlice Skip\r\n"; });
      job.RequestNextSchedule();
      job.DecreaseScheduledSliceCount();
      continue;
    }
    bool retry = false;
    bool front = false;
    // True means nothing is left to do for the item, which covers more than a finished download: a
    // cancelled job or a slice no longer in the file also comes back as true and raises no error.
    if (ExecuteGetFileSlice(item, error, retry, front)) {
      if (!file->IsAllSlicesRequested()) {
        const auto started = file->GetTransferStartTime();
        if (!started.is_not_a_date_time()) {
          auto elapsed = Now() - started;
          // The clock is wall time and can stand still or be set back between two readings. A zero
          // or negative difference is raised to 1 ms, so the file is never given an empty transfer
          // time.
          if (elapsed < boost::posix_time::milliseconds(1)) elapsed = boost::posix_time::milliseconds(1);
          file->SetFileTransferTime(elapsed);
        }
      }
      Log([&] { return L"GetFileSlice\t" + url + range + L"\t" + name + L"\tGetFileSlice Completed\r\n"; });
      job.RequestNextSchedule();
      job.DecreaseScheduledSliceCount();
      job.GetJobLog().Debug([&] { return key + " - transfer Thread End\r\n"; });
      continue;
    }
    Log([&] { return L"GetFileSlice\t" + url + L"\t" + name + L"\tGetFileSlice Failed\r\n"; });
    // Nobody is asked about a retry, and the error record is dropped with this pass. With front
    // set the slice is the next one taken; otherwise it waits behind the slices already queued.
    if (retry) {
      if (front)
        workQueue->PushFront(item);
      else
        workQueue->Push(item);
      job.NotifyFileStatus(file);
      continue;
    }
    // A fetch broken off because the session or its job is ending, or
    // whose file left the job or was given up meanwhile, is dropped
    // unasked: the owner hears only of the file's own failures.
    if (IsSessionEnding() || !fileList->FindFileInfo(key) || file->IsTransferPass()) {
      job.RequestNextSchedule();
      job.DecreaseScheduledSliceCount();
      continue;
    }
    // A true answer means the job goes on, with the file either passed over or tried again. On
    // false the slice is settled and the error is stored on the job.
    if (job.NotifyFileError(file, {}, error)) {
      // The callback does the settling for a passed file, so the code after it only handles the
      // case where the file is kept. Lowering the count here as well would count the slice twice.
      const bool passed = PassFileIfAsked(job, file, error, [&] {
        downloadJob.RemoveEmptyLeftovers(file);
        job.RequestNextSchedule();
        job.DecreaseScheduledSliceCount();
      });
      // A fetch that broke off in transport (no connection, a close, an
      // answer refused at its head) is asked again only after the job's
      // retry pause: such a server is never asked again in a tight loop.
      if (!passed && error.type == L"Curl") PauseBeforeRetry();
      // The item goes back with its count unchanged. Its next fetch resumes after the bytes the
      // slice already holds.
      if (!passed) workQueue->PushFront(item);
    } else {
      job.RequestNextSchedule();
      job.DecreaseScheduledSliceCount();
      job.SetErrorInfo(error);
    }
    job.NotifyFileStatus(file);
  }
}

// Chooses the route by the file: with no relay URL the slice is fetched directly, otherwise
// through GetViaFileSlice. That form has no front flag, so its retries go to the back of the
// queue.
bool CDownloadTransferThread::ExecuteGetFileSlice(const boost::shared_ptr<CTransferItem>& item,
                                                  TransferErrorInfo& error, bool& retry, bool& front) {
  const auto file = boost::dynamic_pointer_cast<CDownloadFileInfo>(fileList->FindFileInfo(item->GetUniqueId()));
  if (!file) {
    job.GetJobLog().Debug([&] { return "ExecuteGetFileSlice\t" + item->GetUniqueId() + "\tErase FileInfo\r\n"; });
    return false;
  }
  if (file->GetViaUrl().empty()) return GetFileSlice(item, error, retry, front);
  front = false;
  return GetViaFileSlice(item, error, retry);
}

bool CDownloadTransferThread::WaitForQueuedBlocks(const boost::shared_ptr<CDownloadFileSlice>& slice) {
  // The writer's release wakes the wait; the session's stop (notified with
  // the end of the sessions) and the job's end end it at once.
  return downloadJob.WaitForSliceBlocks(*slice, [this] { return IsStop(); });
}

// Asks again for a slice the server does not have yet, and counts only the tries during which the
// whole job made no progress. The slice's received size serves as the mark of the job's byte total
// at the last try. With a mark of 0 and a total of 500, the mark moves to 500 and the count stays;
// if the total is still 500 next time, the count rises by one. Callers stop at kMaxSliceMissing.
bool CDownloadTransferThread::SliceMissingRetry(const boost::shared_ptr<CDownloadFileSlice>& slice, bool& retry,
                                                bool& front) {
  retry = true;
  front = true;
  const auto transferred = static_cast<int64_t>(job.GetTransferredBytes());
  if (slice->GetReceivedSize() < transferred) {
    slice->SetReceivedSize(transferred);
  } else {
    slice->SetReceivedSize(transferred);
    slice->IncreaseErrorCount();
  }
  // The item is pushed to the front, so without this pause the same slice would be requested again
  // immediately.
  PauseUnlessStopped(sliceMissingPauseMs.load());
  return false;
}

// Handles an answer that brought nothing usable. Within the retry limit it pauses and asks for a
// requeue, leaving front alone so that other slices go first; past the limit it fills the error.
// It returns false in both cases, and retry tells the caller which one it was.
bool CDownloadTransferThread::UnusableAnswer(const CDownloadFileInfo& file, CDownloadFileSlice& slice, int status,
                                             const std::wstring& reason, const std::wstring& where,
                                             const std::wstring& url, const wchar_t* step, TransferErrorInfo& error,
                                             bool& retry) {
  Log([&] { return where + L"\t" + reason + L"\t" + step + L" Failed\r\n"; });
  if (CountRetry(slice)) {
    PauseBeforeRetry();
    retry = true;
    return false;
  }
  FillFileFields(error, file, url, step);
  FillCannotResumeRecord(error, status, reason);
  return false;
}

// With retryTransferCount at 3, the failures numbered 1, 2 and 3 return true, and the fourth
// resets the count and returns false. SliceMissingRetry raises the same counter, so both kinds of
// failure add up on one slice.
bool CDownloadTransferThread::CountRetry(CDownloadFileSlice& slice) {
  slice.IncreaseErrorCount();
  if (slice.GetErrorCount() <= options->retryTransferCount) return true;
  // A handler that lets the job go on gets a new round of retries.
  slice.ResetErrorCount();
  return false;
}

void CDownloadTransferThread::FillCannotResumeRecord(TransferErrorInfo& error, int status,
                                                    const std::wstring& reason) {
  error.SetType(L"GetFileSlice");
  error.SetTitle(job.GetMessageText(L"ID_ERRTITLE_FILE_DOWNLOAD_FAIL"));
  error.SetCode(status);
  error.SetMessage(L"cannot resume this slice");
  error.SetDetail(reason);
}

void CDownloadTransferThread::FillFileFields(TransferErrorInfo& error, const CDownloadFileInfo& file,
                                            const std::wstring& url, const wchar_t* step) {
  error.SetFileName(file.GetFileName());
  error.SetTextA(file.GetUniqueId());
  error.SetUrl(url);
  error.SetExtra(file.GetNewFileName());
  error.SetStep(step);
}

// Turns a refused answer into the error record. The tags are read from the raw body, since
// redaction may alter them, while the detail and the HTTP message get the redacted text.
void CDownloadTransferThread::FillAnswerRecord(TransferErrorInfo& error, int status, const std::wstring& rawBody,
                                              const std::wstring& body, const wchar_t* label) {
  error.SetDetail(body);
  AnswerTagMap tags;
  ParseAnswerTags(tags, rawBody);
  std::wstring codeText = GetAnswerTag(tags, L"file_customerrorcode");
  // The custom code wins; the plain one is read only when the custom one is empty.
  if (codeText.empty()) codeText = GetAnswerTag(tags, L"file_code");
  int64_t code = 0;
  const auto httpRecord = [&](int32_t recordCode) {
    error.SetType(L"GetFileSlice");
    error.SetTitle(job.GetMessageText(L"ID_ERRTITLE_FILE_DOWNLOAD_FAIL"));
    error.SetCode(recordCode);
    error.SetMessage(body);
  };
  // Compared as text before any number is read, so only the four characters 0010 take this branch.
  // A code sent as 10 is read as a number below and becomes a Custom record with the server's own
  // title and message.
  if (codeText == L"0010") {
    httpRecord(10);
    // Set after httpRecord, which leaves this flag alone.
    error.SetFlag1(false);
  } else if (codeText.empty() || !ReadDecimal(codeText, INT32_MAX, code)) {
    // No code, or one that is not a number: the HTTP failure itself.
    httpRecord(status);
  } else {
    Log([&] { return RedactAnswerText(CTransferRequest::FormatCustomErrorText(label, static_cast<int>(code), tags)); });
    error.SetType(L"Custom");
    error.SetTitle(GetAnswerTag(tags, L"file_custommsg"));
    error.SetCode(static_cast<int32_t>(code));
    error.SetMessage(GetAnswerTag(tags, L"file_customdetail"));
    // Only the word false, in any case, clears this flag, so an empty or unknown value leaves it
    // set. The cancel flag works the other way round and needs the word true.
    error.SetFlag1(!boost::iequals(GetAnswerTag(tags, L"file_confirm"), L"false"));
    error.SetFlag2(boost::iequals(GetAnswerTag(tags, L"file_cancel"), L"true"));
  }
}

// Records a failure of the transfer itself rather than of the server's answer. Entry recognises
// the type and pauses before such a slice is sent again.
void CDownloadTransferThread::FillCurlRecord(TransferErrorInfo& error, int rc, const std::wstring& text) {
  error.SetType(L"Curl");
  error.SetTitle(job.GetMessageText(L"ID_ERRTITLE_HTTP_CONNECT_DATA_FAIL"));
  error.SetCode(rc);
  error.SetMessage(text);
  error.SetDetail(text);
  error.SetFlag1(true);
}

// Finds the file and slice of an item and makes the slice ready to resume. The return value says
// whether to go on; if not, result is what the caller should return. A cancelled job, a missing
// slice or a broken-off wait gives true, so no error is raised. A missing file gives false, and
// Entry then drops the item because the key is not in the list.
bool CDownloadTransferThread::ResolveItem(const char* label, const boost::shared_ptr<CTransferItem>& item,
                                          boost::shared_ptr<CDownloadFileInfo>& file,
                                          boost::shared_ptr<CDownloadFileSlice>& slice, bool& result) {
  // Comes before the lookups, because the job may be cancelled or the file removed while this
  // waits.
  downloadJob.WaitForBufferSpace();
  result = true;
  if (job.IsCancel() || job.IsError()) return false;
  const std::string key = item->GetUniqueId();
  file = boost::dynamic_pointer_cast<CDownloadFileInfo>(fileList->FindFileInfo(key));
  if (!file) {
    job.GetJobLog().Debug([&] { return label + ("\t" + key) + "\tErase FileInfo\r\n"; });
    result = false;
    return false;
  }
  const int64_t sliceStart = item->GetStartOffset();
  slice = boost::dynamic_pointer_cast<CDownloadFileSlice>(file->FindFileSlice(sliceStart));
  if (!slice) {
    job.GetJobLog().Debug(
        [&] { return label + ("\t" + key) + "\tno slice at " + std::to_string(sliceStart) + "\r\n"; });
    return false;
  }
  // Bytes of an earlier attempt still on their way to the file would be
  // asked for again from a start that does not count them.
  return WaitForQueuedBlocks(slice);
}

// Sets up the session's one client from the start for each request. Whatever a single request
// adds, such as a Range header or callbacks, must be set after this call, as it begins with a
// Reset.
void CDownloadTransferThread::SetUpRequest(const std::wstring& url, bool keepEscapes, bool credentials) {
  CVeloCURL& client = *httpClient;
  client.Reset();
  // In libcurl a timeout of zero means no limit on the whole transfer, so a large slice may take
  // as long as it needs; a stalled one is ended by the low-speed limit on the next line.
  client.SetTimeout(0);
  client.SetLowSpeedTimeout(options->lowSpeedTimeoutSecond);
  client.SetMaxRecvSpeed(options->GetSessionLimitRate());
  client.formFields.charset = options->charset;
  client.SetUrl(keepEscapes, url, L"");
  client.SetOrigin(options->origin);
  client.SetReferer(options->referer);
  client.SetUserAgent(options->userAgent);
  if (credentials) {
    client.SetCookie(options->cookie, options->JSessionId);
    client.AddHeaders(options->GetCustomHeaderMap());
  }
  client.receiveBufferSize = kTransferReceiveBufferSize;
  client.AddNoProxyHosts(options->whiteList);
  client.SetLocalInterface(downloadJob.GetServerUrl(sessionIndex));
}

// Takes a file without bytes through the same steps as a real transfer, so the job's counts and
// notices stay in line. The active count is raised and lowered within this call because no answer
// will arrive to do it.
void CDownloadTransferThread::CompleteWithoutRequest(const boost::shared_ptr<CDownloadFileInfo>& file,
                                                    const boost::shared_ptr<CDownloadFileSlice>& slice,
                                                    const std::wstring& line) {
  const std::string key = file->GetUniqueId();
  job.AddTransferringFile(Utf8ToWide(key));
  job.IncreaseActiveTransferCount();
  job.NotifyTransferPhase(2);
  job.DecreaseActiveTransferCount();
  slice->SetRequestTime(Now());
  slice->SetRequested(true);
  // No data will ever come for this file, so an empty block is queued to give the writer something
  // to act on.
  slice->AddBuffer(boost::shared_array<char>(), 0);
  downloadJob.PostWriteRequest(key, 0);
  Log([&] { return line; });
  job.NotifyFileStatus(file);
  job.NotifySliceTransferred(file, slice);
}

bool CDownloadTransferThread::GetFileSlice(const boost::shared_ptr<CTransferItem>& item, TransferErrorInfo& error,
                                           bool& retry, bool& front) {
  // Holds what stays the same over all attempts at this slice. Only the URL, the redirect count
  // and the credentials flag change, in FollowSliceRedirect.
  SliceFetch fetch;
  bool result = false;
  if (!ResolveItem("GetFileSlice", item, fetch.file, fetch.slice, result)) return result;
  fetch.item = item;
  fetch.sliceStart = item->GetStartOffset();
  fetch.endOffset = item->GetEndOffset();
  // Offsets count in the whole file and the end is inclusive. A slice of 1000 to 1999 that already
  // holds 300 bytes is requested from 1300. The count is complete only because ResolveItem has
  // waited for the queued blocks.
  fetch.requestStart = fetch.sliceStart + fetch.slice->GetTotalTransferBytes();
  fetch.range =
      L"\tstartOffset: " + std::to_wstring(fetch.requestStart) + L"\tendOffset: " + std::to_wstring(fetch.endOffset);
  fetch.presigned = fetch.file->IsUsePresignedUrl();
  EncryptNasValues(*fetch.file, fetch.nasPath, fetch.nasTransfer);

  fetch.presignedUrl =
      GetPreSignedUrl(fetch.file, fetch.requestStart, fetch.endOffset, fetch.presigned, fetch.sliceStart, error);
  fetch.fileUrl = fetch.file->GetUrl(sessionIndex);
  fetch.url = fetch.presignedUrl.empty() ? fetch.fileUrl : fetch.presignedUrl;
  // The record was empty when Entry passed it in, so a code here comes from getting the storage
  // URL. A missing slice can show up at this step too and gets the same retries as in
  // RefusedSlice; the record is cleared first, as the retry is no error.
  if (error.code != 0) {
    if (IsSliceMissing(error.code, error.message) && fetch.slice->GetErrorCount() < kMaxSliceMissing) {
      error.Reset();
      return SliceMissingRetry(fetch.slice, retry, front);
    }
    Log([&] { return fetch.url + fetch.range + L"\t" + error.message + L"\tGetFileSlice Failed\r\n"; });
    return false;
  }
  // A storage URL on another origin gets neither the job's cookie nor its
  // custom headers: it carries its own authorisation.
  fetch.credentials = fetch.presignedUrl.empty() || IsSameOrigin(fetch.fileUrl, fetch.presignedUrl);
  // An empty result means a redirect was accepted and the next pass uses the new URL.
  // FollowSliceRedirect stops at kMaxRedirects, which bounds the loop.
  for (;;)
    if (const std::optional<bool> done = AttemptSlice(fetch, error, retry, front)) return *done;
}

// Both outputs stay empty unless the file is a NAS file with a path and the options hold both a
// key and an IV. SliceRequestUrl leaves the two parameters out when the path is empty.
void CDownloadTransferThread::EncryptNasValues(const CDownloadFileInfo& file, std::wstring& nasPath,
                                               std::wstring& nasTransfer) const {
  const auto* nas = dynamic_cast<const CNasDownloadFileInfo*>(&file);
  if (!nas) return;
  const auto metaKey = options->GetMetaKey();
  const auto metaIv = options->GetMetaIv();
  if (nas->GetNasDownloadFilePath().empty() || !metaKey || !metaIv) return;
  AesKeyIv keyIv{};
  // The key buffer must hold at least 32 bytes and the IV buffer 16, as the copies take these
  // lengths without a check.
  std::copy(metaKey.get(), metaKey.get() + 32, keyIv.key);
  std::copy(metaIv.get(), metaIv.get() + 16, keyIv.iv);
  try {
    nasPath = AesEncryptToBase64W(keyIv, CryptoPP::BlockPaddingSchemeDef::PKCS_PADDING, nas->GetNasDownloadFilePath());
    nasTransfer =
        AesEncryptToBase64W(keyIv, CryptoPP::BlockPaddingSchemeDef::PKCS_PADDING, Utf8ToWide(options->transferId));
  } catch (...) {
  }
}

// Adds parameters only in the stream form, where the range travels in the query. In the other
// forms the URL goes out as it is and PrepareSliceRequest states the range in a header.
std::wstring CDownloadTransferThread::SliceRequestUrl(const SliceFetch& fetch) const {
  std::wstring requestUrl = fetch.url;
  const bool stream = !options->IsPreSignedUrl() && options->GetDownloadType() == "stream";
  if (!stream) return requestUrl;
  // The question mark goes in first because the parts below are appended with an ampersand, and
  // the helpers are given the URL built so far.
  if (requestUrl.find(L'?') == std::wstring::npos) requestUrl += L"?";
  if (!fetch.file->IsTempSize())
    requestUrl +=
        MakeSliceRangeQuery(fetch.requestStart, fetch.endOffset, fetch.sliceStart, requestUrl, fetch.presigned);
  if (!fetch.nasPath.empty()) requestUrl += L"&_en=" + fetch.nasPath + L"&_et=" + fetch.nasTransfer;
  requestUrl += MakeQueryString(fetch.file->GetCustomValue(), requestUrl);
  if (options->disableServerIO) requestUrl += L"&_IsDisableIO=true";
  return requestUrl;
}

// Settles how the range is asked for and tells the answer object what to expect, so the two always
// agree. The range goes in a header counted in the file, in a header counted in the slice, or in
// no header at all. For a file of temporary size without a storage URL no range is expected.
void CDownloadTransferThread::PrepareSliceRequest(const SliceFetch& fetch, const std::wstring& requestUrl,
                                                  CDownloadData& answer) {
  const CDownloadFileInfo& file = *fetch.file;
  const int64_t written = fetch.slice->GetTotalTransferBytes();
  const bool headerForm = options->GetDownloadType() != "stream" && !fetch.presigned && !file.IsTempSize();
  const bool fileRangeHeader = headerForm || (!fetch.presignedUrl.empty() && !fetch.presigned);
  const bool objectRangeHeader = !fileRangeHeader && !fetch.presignedUrl.empty();
  if (fileRangeHeader) {
    answer.ExpectRange(fetch.requestStart, fetch.endOffset, true,
                       fetch.requestStart == 0 && fetch.endOffset + 1 == file.GetFileSize());
  } else if (objectRangeHeader) {
    // A storage URL of the slice alone: the range counts in the slice.
    answer.ExpectRange(written, fetch.endOffset - fetch.sliceStart, true, written == 0);
  } else if (!file.IsTempSize()) {
    answer.ExpectRange(fetch.requestStart, fetch.endOffset, false, false);
  }
  // The file URL's path is plain text, escaped here, and only its query
  // values keep their escapes; a storage URL or a redirect's target is a
  // finished URL whose escapes are its own.
  SetUpRequest(requestUrl, fetch.presignedUrl.empty() && fetch.redirects == 0, fetch.credentials);
  CVeloCURL& client = *httpClient;
  client.SetTcpKeepAlive();
  // The client keeps the address of answer, which lives in AttemptSlice, so it must not go out of
  // scope before SendRequest returns.
  client.SetHeaderData(&answer);
  client.SetWriteCallback(&answer, &CDownloadData::OnWriteData);
  if (fileRangeHeader) {
    client.AddHeader(L"Range",
                     L"bytes=" + std::to_wstring(fetch.requestStart) + L"-" + std::to_wstring(fetch.endOffset));
  } else if (objectRangeHeader) {
    client.AddHeader(L"Range",
                     L"bytes=" + std::to_wstring(written) + L"-" + std::to_wstring(fetch.endOffset - fetch.sliceStart));
  }
}

// Sends one request and sorts its outcome. No value means the slice should be tried again at once
// at a redirect's target; a value is the final result for Entry, with retry and front set beside
// it.
std::optional<bool> CDownloadTransferThread::AttemptSlice(SliceFetch& fetch, TransferErrorInfo& error, bool& retry,
                                                          bool& front) {
  const auto& file = fetch.file;
  const auto& slice = fetch.slice;
  const std::wstring requestUrl = SliceRequestUrl(fetch);
  // The query of a storage URL, or of a URL a redirect named, may be its
  // signature: kept out of logs and records.
  const bool signedUrl = !fetch.presignedUrl.empty() || fetch.redirects > 0;
  SliceAttempt attempt;
  attempt.loggedUrl = signedUrl ? UrlWithoutQuery(requestUrl) : requestUrl;
  attempt.where = attempt.loggedUrl + fetch.range;
  CDownloadData answer(downloadJob, file, slice, fetch.item, options->charset);
  PrepareSliceRequest(fetch, requestUrl, answer);
  Log([&] {
    return L"GetFileSlice\t" + attempt.loggedUrl + L"\t" + file->GetNewFileName() + fetch.range +
           L"\tDownload Start\r\n";
  });
  // The first attempt on any slice of the file sets the start time that Entry measures from. Later
  // slices and retries leave it alone, so the time covers the whole file.
  if (!file->IsTransferStart()) {
    file->SetTransferStart(true);
    file->SetTransferStartTime(Now());
  }
  slice->SetReceiving(true);

  // Size zero counts as empty only when the size is final. A file of temporary size may report
  // zero and still have data, so its request is sent.
  if ((file->GetFileSize() == 0 && !file->IsTempSize()) || file->IsFolder()) {
    CompleteWithoutRequest(file, slice, L"GetFileSlice\t" + attempt.where + L"\tgetFileSlice Completed\r\n");
    return true;
  }

  CVeloCURL& client = *httpClient;
  int rc = client.SendRequest(false, nullptr, nullptr, nullptr, nullptr);
  // What the answer brought is on the slice before anything reads its count.
  answer.HandOver();
  if (answer.IsStarted()) job.DecreaseActiveTransferCount();
  // libcurl reports a write error when the write callback takes fewer bytes than offered, which is
  // how a stop at the end of the range shows up. It is turned into success so that the checks
  // below treat the slice as complete.
  if (rc == CURLE_WRITE_ERROR && answer.IsOverlong()) {
    // Every asked byte came; what ran past the range was not read.
    Log([&] {
      return L"GetFileSlice\t" + attempt.where + L"\tthe answer ran past the range asked; the rest was dropped\r\n";
    });
    rc = CURLE_OK;
  }
  const std::wstring sentText = signedUrl ? RequestTextWithoutQuery(client.GetRequestText()) : client.GetRequestText();
  attempt.requestText = L"getFileSlice\r\n\r\n" + sentText + L"\r\n";
  // Both ends are inclusive, hence the added one: 1300 to 1999 leaves 700 bytes.
  attempt.remaining = fetch.endOffset - fetch.requestStart + 1;

  // Tested before the return code, because an answer for the wrong range must not be taken even if
  // the transfer itself ended well.
  if (!answer.GetMismatch().empty()) {
    job.GetJobLog().Http([&] { return attempt.requestText + answer.GetHeaderText(); });
    job.NotifyFileStatus(file);
    // True here keeps Entry from reporting an error for a file whose job has already ended.
    if (job.IsCancel() || job.IsError()) return true;
    return UnusableAnswer(*file, *slice, answer.GetStatusCode(), answer.GetMismatch(),
                          L"GetFileSlice\t" + attempt.where, attempt.loggedUrl, L"getFileSlice", error, retry);
  }
  // The return code covers only the transfer; a 403 or 404 also ends with CURLE_OK, so the status
  // needs its own test.
  if (rc == CURLE_OK && answer.IsStatusOk()) return TakeSliceAnswer(fetch, attempt, answer, error, retry);
  if (rc == CURLE_OK || answer.IsErrorBodyCut()) {
    if (FollowSliceRedirect(fetch)) return std::nullopt;
    return RefusedSlice(fetch, attempt, answer, error, retry, front);
  }
  // The redirect's target can be known even though the transfer then broke off, so it is tried
  // before the failure is judged.
  if (FollowSliceRedirect(fetch)) return std::nullopt;
  job.NotifyFileStatus(file);
  job.NotifySliceTransferred(file, slice);
  if (job.IsCancel() || job.IsError()) return true;
  const FailedTransfer failed{rc, attempt.remaining, attempt.where, attempt.requestText, L"getFileSlice"};
  // False means the failure can simply be tried again, and the record is not used. On true the
  // record holds the failure, and the file's own fields are added below.
  if (!EvaluateTransferFailure(failed, answer, *slice, error)) {
    retry = true;
    return false;
  }
  FillFileFields(error, *file, attempt.loggedUrl, L"getFileSlice");
  return false;
}

// Accepts the target the last answer named and moves the fetch on to it, or returns false so that
// the answer is handled as a refusal or a failure.
bool CDownloadTransferThread::FollowSliceRedirect(SliceFetch& fetch) {
  const std::wstring target = httpClient->GetRedirectUrl();
  if (target.empty() || fetch.redirects >= kMaxRedirects) return false;
  // A URL that redirects to itself is still followed while the count is 0 or 1, and refused from 2
  // on, before the general limit is used up.
  if (target == fetch.url && fetch.redirects > 1) return false;
  const RedirectDecision decision = DecideRedirect(fetch.fileUrl, fetch.url, target);
  if (!decision.follow) {
    Log([&] { return L"GetFileSlice\t" + decision.refusal + L"\t" + UrlWithoutQuery(target) + L"\r\n"; });
    return false;
  }
  // Credentials can be lost on the way but not regained: once one step has dropped them, a later
  // redirect back to the first origin goes without them too.
  fetch.credentials = fetch.credentials && decision.credentials;
  fetch.url = target;
  ++fetch.redirects;
  return true;
}

// Decides whether a good status also brought the whole slice. An answer without a byte counts
// against the retries. One that stopped short does not, since each such try moves the resume point
// forward.
bool CDownloadTransferThread::TakeSliceAnswer(const SliceFetch& fetch, const SliceAttempt& attempt,
                                              CDownloadData& answer, TransferErrorInfo& error, bool& retry) {
  const auto& file = fetch.file;
  const auto& slice = fetch.slice;
  const CJobLog& log = job.GetJobLog();
  // A file of temporary size has no reliable length to compare with, so neither this test nor the
  // next applies and the answer is taken as it came.
  if (!file->IsTempSize() && answer.GetReceivedBytes() == 0) {
    log.Http([&] { return attempt.requestText + answer.GetHeaderText(); });
    return UnusableAnswer(*file, *slice, answer.GetStatusCode(), kNoByte,
                          L"GetFileSlice\t" + attempt.where, attempt.loggedUrl, L"getFileSlice", error, retry);
  }
  // An answer that ended before the slice's last byte (no length, a
  // chunked or cut body) is a partial transfer, asked for again from
  // where the data stopped.
  if (!file->IsTempSize() && file->GetFileSize() != 0 &&
      static_cast<int64_t>(answer.GetReceivedBytes()) < attempt.remaining) {
    Log([&] {
      return attempt.where + L"\tpartial answer: " + std::to_wstring(answer.GetReceivedBytes()) +
             L" bytes\tgetFileSlice Failed\r\n";
    });
    log.Http([&] { return attempt.requestText + answer.GetHeaderText(); });
    retry = true;
    return false;
  }
  slice->SetRequestTime(Now());
  slice->SetRequested(true);
  // With the size unknown, the end of the data is followed by an empty block, as
  // CompleteWithoutRequest does for a file without bytes.
  if (file->IsTempSize()) {
    slice->AddBuffer(boost::shared_array<char>(), 0);
    downloadJob.PostWriteRequest(fetch.item->GetUniqueId(), 0);
  }
  Log([&] { return L"GetFileSlice\t" + attempt.where + L"\tgetFileSlice Completed\r\n"; });
  log.Http([&] { return attempt.requestText + answer.GetHeaderText(); });
  job.NotifyFileStatus(file);
  job.NotifySliceTransferred(file, slice);
  return true;
}

// Handles an answer with an error status, or a redirect that was not followed. A missing slice is
// retried up to kMaxSliceMissing; anything else becomes an error record built from the body.
bool CDownloadTransferThread::RefusedSlice(const SliceFetch& fetch, const SliceAttempt& attempt, CDownloadData& answer,
                                           TransferErrorInfo& error, bool& retry, bool& front) {
  const std::wstring rawBody = answer.GetBody();
  const std::wstring body = RedactAnswerText(rawBody);
  Log([&] { return L"GetFileSlice\t" + attempt.where + L"\tgetFileSlice Failed\r\n"; });
  job.GetJobLog().Http([&] { return attempt.requestText + answer.GetHeaderText() + body; });
  const int status = answer.GetStatusCode();
  FillFileFields(error, *fetch.file, attempt.loggedUrl, L"getFileSlice");
  // Judged on the raw body, as redaction could change the text that must match exactly.
  if (!IsSliceMissing(status, rawBody)) {
    FillAnswerRecord(error, status, rawBody, body, L"GetFileSlice");
    return false;
  }
  // The record is already partly filled here, which does no harm: on a retry Entry drops it and
  // starts the next try with a new one.
  if (fetch.slice->GetErrorCount() < kMaxSliceMissing) return SliceMissingRetry(fetch.slice, retry, front);
  error.SetType(L"FileAccess");
  error.SetTitle(job.GetMessageText(L"ID_ERRTITLE_FILE_DOWNLOAD_FAIL"));
  error.SetCode(20006);
  error.SetMessage(body);
  error.SetDetail(body);
  error.SetFlag1(false);
  error.MarkFlag4();
  return false;
}

// Judges a transfer that broke off. False asks for another try; true means the record is filled
// and the owner is to be told. An empty, non-numeric or too large Content-Length counts as unread
// and leads to the plain curl error at the end.
bool CDownloadTransferThread::EvaluateTransferFailure(const FailedTransfer& failed, const CDownloadData& answer,
                                                      CDownloadFileSlice& slice, TransferErrorInfo& error) {
  std::wstring curlText = GetCurlErrorText(failed.rc);
  std::wstring body = RedactAnswerText(answer.GetBody());
  int64_t announced = 0;
  const bool lengthRead = ReadDecimal(answer.GetHeader(L"Content-Length"), INT64_MAX, announced);
  if (lengthRead && announced == failed.remaining && failed.rc == CURLE_PARTIAL_FILE) {
    // The answer announced the bytes asked for and ended before all came.
    if (answer.GetReceivedBytes() > 0) {
      // Asked again from where they stopped. The relay form retries
      // without a line of its own.
      if (std::wstring(failed.step) == L"getFileSlice")
        Log([&] { return failed.where + L"\t" + curlText + L"\tgetFileSlice Failed\r\n"; });
      return false;
    }
    // Cut before its first byte: it brought nothing, as an empty answer
    // does, and counts against the slice's retries after the job's retry
    // pause; asked again at once, such a server would be asked forever.
    Log([&] { return failed.where + L"\t" + kNoByte + L"\t" + failed.step + L" Failed\r\n"; });
    if (CountRetry(slice)) {
      PauseBeforeRetry();
      return false;
    }
    job.GetJobLog().Http([&] { return failed.requestText + answer.GetHeaderText(); });
    FillCannotResumeRecord(error, answer.GetStatusCode(), kNoByte);
    return true;
  }
  // A length other than the one asked for, such as 500 announced for 700, explains the failure
  // better than curl's own text. The two lengths replace the body in the HTTP log only; the record
  // gets the short text, with curl's return code.
  if (lengthRead && announced != failed.remaining) {
    body = L"Orignal Content-Length : " + std::to_wstring(failed.remaining) + L"\tRecieve Content-Length : " +
           std::to_wstring(announced);
    curlText = L"Content-Length Error";
  }
  Log([&] { return failed.where + L"\t" + curlText + L"\t" + failed.step + L" Failed\r\n"; });
  job.GetJobLog().Http([&] { return failed.requestText + answer.GetHeaderText() + body; });
  FillCurlRecord(error, failed.rc, curlText);
  return true;
}
