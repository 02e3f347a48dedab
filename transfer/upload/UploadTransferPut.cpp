// The pre-signed side of an upload session: a slice's bytes go by PUT to
// the storage URL that attachFile handed out, and the transfer server is
// told with attachFileSliceCompleted that the part is in place.
#include <boost/algorithm/string/erase.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/pointer_cast.hpp>
#include <memory>

#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "request/Redaction.h"
#include "request/ResponseData.h"
#include "request/VeloCURL.h"
#include "transfer/job/JobLog.h"
#include "transfer/job/TransferRequest.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/FileSlice.h"
#include "transfer/model/TransferErrorInfo.h"
#include "transfer/model/TransferItem.h"
#include "transfer/model/UploadFileInfo.h"
#include "transfer/upload/SliceEventArgs.h"
#include "transfer/upload/UploadRequestParts.h"
#include "transfer/upload/UploadTransferThread.h"

namespace {

// Refusals of attachFileSliceCompleted carry this plus the server's code.
constexpr int32_t kSliceCompletedCodeBase = 50000;

boost::posix_time::ptime Now() { return boost::posix_time::microsec_clock::universal_time(); }

}  // namespace

// What the steps of one storage PUT, or of its slice-completed notice,
// share: the slice, where its bytes stand, and the record a failure fills.
// Lives on the session's thread for one call.
struct CUploadTransferThread::PartExchange {
  // The item and the error record are held by reference, so the exchange must not outlive the call
  // that made it. The key is copied out once for the log and the records.
  PartExchange(const boost::shared_ptr<CUploadTransferItem>& item, TransferErrorInfo& error, const wchar_t* step)
      : item(item), error(error), step(step), key(item->GetUniqueId()) {}

  const boost::shared_ptr<CUploadTransferItem>& item;
  TransferErrorInfo& error;
  const wchar_t* const step;
  const std::string key;
  boost::shared_ptr<CUploadFileInfo> file;
  boost::shared_ptr<CFileSlice> slice;
  // The offsets are the slice's first and last byte, both inclusive, while size is that of the
  // whole file.
  int64_t start = 0, end = 0, size = 0;
  std::wstring path;
  // The PUT: the signed URL, the same less its query for the log and the
  // records, and the bytes it still has to send.
  std::wstring putUrl, loggedUrl;
  bool noClientIO = false;
  // sentBefore is what the slice had already counted when this PUT began, and toSend is the rest
  // of the slice.
  int64_t sentBefore = 0, toSend = 0;
  // The notice: where it goes first and the slice's integrity value.
  std::wstring firstUrl;
  bool integrity = false;
  std::wstring crc32, md5, sha1;

  // The error record's fields that name the file.
  void FileFields(const std::wstring& url) const {
    error.SetFileName(file->GetFileName());
    error.SetTextA(key);
    error.SetUrl(url);
    error.SetExtra(path);
    error.SetStep(step);
  }
};

// Has to succeed before anything else uses the exchange: FileFields and the later steps
// dereference file and slice without a check, and the offsets stay 0 until they are read here.
bool CUploadTransferThread::BeginPartExchange(PartExchange& x, const char* operation) {
  if (!FindItemSlice(*x.item, operation, x.file, x.slice)) return false;
  x.start = x.item->GetStartOffset();
  x.end = x.item->GetEndOffset();
  x.size = x.file->GetFileSize();
  x.path = x.file->GetFilePath();
  return true;
}

// Runs one PUT from the slice's signed URL to the kept answer. True means there is no failure to
// report: the part was stored, an empty file had nothing to store, or the job was cancelled or
// failed during the send. On false the caller decides from the error record, except that a missing
// file or slice returns before this function fills any field.
bool CUploadTransferThread::SendAttachFileByPut(const boost::shared_ptr<CUploadTransferItem>& item,
                                                TransferErrorInfo& error) {
  PartExchange x(item, error, L"attachFileByPut");
  if (!BeginPartExchange(x, "SendAttachFileByPut")) return false;
  x.putUrl = x.slice->GetPresignedUrl();
  // An empty file has no part to store (attachFile took its slice).
  if (x.size == 0 && !x.file->IsCrypt() && x.putUrl.empty()) return true;
  if (x.putUrl.empty()) {
    x.FileFields(x.file->GetUrl(sessionIndex));
    error.SetType(L"AttachFile");
    error.SetTitle(job.GetMessageText(L"ID_ERRTITLE_SERVER_SCRIPT_ERROR"));
    // The bare base, 50000, marks a failure found here, as there is no server code to add to it.
    error.SetCode(kSliceCompletedCodeBase);
    error.SetDetail(L"PreSignedUrl Empty");
    return false;
  }
  x.loggedUrl = UrlWithoutQuery(x.putUrl);
  x.noClientIO = options->IsDisableClientIO();
  x.sentBefore = x.slice->GetTotalTransferBytes();
  // Both ends count, so offsets 0 to 1048575 make 1048576 bytes; with 262144 sent before, 786432
  // remain. Size 0 is set apart because the same sum gives 1 for offsets 0 and 0. The maximum
  // below keeps a slice that already counted its full length from giving a negative length.
  const int64_t sliceLength = x.size == 0 ? 0 : x.end - x.start + 1;
  x.toSend = std::max<int64_t>(sliceLength - x.sentBefore, 0);

  CVeloCURL& curl = *httpClient;
  // Comes before the callbacks and the form file, because it resets the client and would drop
  // them.
  PreparePutClient(x, curl);
  CResponseData response(options->charset, options->isEncryptMetaData, options->fileKey, options->fileIv);
  curl.SetHeaderData(&response);
  curl.SetWriteCallback(&response, &WriteBodyToText);
  // The client is given plain pointers to args and response, so both have to stay alive until
  // SendRequest has returned.
  SliceEventArgs args(&job, httpClient, x.file, x.slice, item, x.noClientIO);
  curl.SetReadCallback(&args, &ReadSliceData);
  curl.AddFormFile(x.path, &args, x.toSend);
  // The last stop before the network: a slice whose data cannot be opened or positioned ends here
  // without a request.
  if (!CheckPutData(x)) return false;

  job.GetJobLog().Basic([&] { return L"AttachFileByPut\t" + x.path + L"\tUpload Start\r\n"; });
  const int result = curl.SendRequest(options->isEncryptMetaData, options->fileKey, options->fileIv, nullptr, nullptr);
  // Only a PUT whose data began gives an active transfer back; one that failed while connecting
  // leaves the count alone.
  if (args.dataStarted) job.DecreaseActiveTransferCount();
  const bool stored =
      result != CURLE_OK ? FillPutSendFailure(x, result, args.readFailed) : KeepPutAnswer(x, curl, response);
  job.NotifyFileStatus(x.file);
  job.NotifySliceTransferred(x.file, x.slice);
  return stored;
}

void CUploadTransferThread::PreparePutClient(const PartExchange& x, CVeloCURL& curl) {
  // The storage host is not the transfer server and the URL carries its own
  // authorisation: no cookie and none of the job's custom headers go there.
  curl.Reset();
  curl.isPut = true;
  curl.proxyUrlProvider = job.GetProxyLookup();
  curl.formFields.charset = options->charset;
  curl.SetUrl(false, x.putUrl, x.file->GetRedirectPort());
  curl.SetOrigin(options->origin);
  curl.SetReferer(options->referer);
  curl.SetUserAgent(options->userAgent);
  curl.receiveBufferSize = kTransferReceiveBufferSize;
  curl.AddNoProxyHosts(options->whiteList);
  curl.AddHeader(L"Accept", TRANSFER_ACCEPT_TYPES);
  curl.AddHeader(L"Cache-Control", L"no-cache");
  curl.SetLocalInterface(job.GetAdapterAddress(sessionIndex));
  // No limit on the whole request, since a large slice on a slow line may rightly take long. A
  // stalled connection is ended by the low-speed timeout set next.
  curl.SetTimeout(0);
  curl.SetLowSpeedTimeout(options->GetLowSpeedTimeoutSecond());
  curl.SetMaxSendSpeed(options->GetSessionLimitRate());
  job.GetJobLog().Debug([&] {
    return x.key + " StartOffset : " + std::to_string(x.start) + " EndOffset : " + std::to_string(x.end) +
           " transferBytes : " + std::to_string(x.sentBefore) + " - Upload\r\n";
  });
}

bool CUploadTransferThread::CheckPutData(PartExchange& x) {
  // With client I/O disabled there is no local data to open or position.
  if (x.noClientIO) return true;
  std::wstring opened;
  if (x.item->GetFileHandle(opened) == -1) {
    FillFileAccessError(x.error, job, 20001, L"attachFileByPut IsOpen");
    x.error.SetUrl(x.loggedUrl);
    return false;
  }
  // Resumes inside the source: a slice starting at 1048576 with 262144 bytes sent continues at
  // 1310720. An encrypted slice reads from its own temporary file, where offsets into the source
  // do not apply.
  if (!x.file->IsCrypt() && !x.item->Seek(x.start + x.sentBefore, 0)) {
    x.FileFields(x.loggedUrl);
    FillFileAccessError(x.error, job, 20003, L"attachFileByPut Seek");
    return false;
  }
  return true;
}

bool CUploadTransferThread::FillPutSendFailure(PartExchange& x, int result, bool readFailed) {
  // A send cut short because the job ended is no fault of the slice, so the record stays unfilled
  // and true keeps the caller from deciding on a retry. It does not mean that the part was stored.
  if (job.IsCancel() || job.IsError()) return true;
  TransferErrorInfo& error = x.error;
  const std::wstring text = GetCurlErrorText(result);
  job.GetJobLog().Basic(
      [&] { return x.loggedUrl + L"\t" + x.path + L"\t" + text + L"\tattachFileByPut Failed\r\n"; });
  x.FileFields(x.loggedUrl);
  error.SetTitle(job.GetMessageText(L"ID_ERRTITLE_HTTP_CONNECT_DATA_FAIL"));
  error.SetDetail(text);
  // A failed local read also surfaces as a transport error. It is recorded as a file problem, so
  // the user is not pointed at the network and the record does not get the flag set below for
  // transport failures.
  if (readFailed) {
    FillSliceReadFailure(error, job);
  } else {
    error.SetType(L"Curl");
    error.SetCode(result);
    error.SetMessage(text);
    error.SetFlag1(true);
  }
  return false;
}

// Marks the slice complete only after the storage host answered with success and, for a file using
// pre-signed URLs, the transfer server took the notice. A failure at either step returns earlier,
// leaving the slice unmarked and its item's file not closed here.
bool CUploadTransferThread::KeepPutAnswer(PartExchange& x, CVeloCURL& curl, const CResponseData& response) {
  // A storage answer is never in the job's encrypted form; an error page
  // is kept as sent, less any signed URL it repeats.
  const std::wstring body =
      RedactSignedAnswerText(response.IsStatusOk() ? response.GetBody() : Utf8ToWide(response.bodyText));
  // The request text is read now because the notice further down goes out on the same client.
  job.GetJobLog().Http([&] {
    return L"sendAttachFile\r\n\r\n" + RequestTextWithoutQuery(curl.GetRequestText()) + L"\r\n" +
           response.GetHeaderText() + body;
  });
  // Redirects are not followed: a 3xx is a failure like any other.
  if (!response.IsStatusOk()) {
    TransferErrorInfo& error = x.error;
    x.FileFields(x.loggedUrl);
    error.SetType(L"AttachFile");
    error.SetTitle(job.GetMessageText(L"ID_ERRTITLE_SEND_INFO_FAIL"));
    error.SetCode(response.GetStatusCode());
    error.SetMessage(body);
    error.SetDetail(body);
    return false;
  }
  if (x.file->IsUsePresignedUrl() && !SendAttachFileSliceCompleted(x.item, x.error)) return false;
  std::wstring etag = response.GetHeader(L"ETag");
  if (!etag.empty()) {
    // The header carries the value in quotes; "abc" is kept as abc, on the slice and in the file's
    // part list under the slice's start offset.
    boost::algorithm::erase_all(etag, L"\"");
    x.slice->SetETag(etag);
    x.file->AddPartETag(x.start, etag);
  }
  x.slice->SetTransferCompleted(true);
  x.slice->SetRequestTime(Now());
  x.item->CloseFile();
  job.NotifySliceCompleted(x.file, x.slice);
  job.NotifyUploadSliceCompleted(x.file, x.slice);
  return true;
}

// Builds a request plan whose callbacks write the fields, sends it through CTransferRequest and
// judges the answer. As with the PUT, true also covers a job that is ending.
bool CUploadTransferThread::SendAttachFileSliceCompleted(const boost::shared_ptr<CUploadTransferItem>& item,
                                                         TransferErrorInfo& error) {
  PartExchange x(item, error, L"attachFileSliceCompleted");
  if (!BeginPartExchange(x, "SendAttachFileSliceCompleted")) return false;
  const std::wstring via = x.file->GetViaUrl();
  x.firstUrl = via.empty() ? x.file->GetUrl(sessionIndex) : via;
  // Hashes need local bytes and a configured integrity setting, so folders, empty files and jobs
  // without client I/O send none. The same flag later decides whether the three hash fields are
  // written.
  x.integrity =
      !x.file->IsFolder() && x.size != 0 && !options->IsDisableClientIO() && !options->GetIntegritySlice().empty();
  // The hashes are made before the request, so a slice that cannot be read back is reported with
  // code 50013 and no notice is sent.
  if (x.integrity && !MakeSliceIntegrity(x.file, x.slice, x.start, x.end - x.start + 1, x.crc32, x.md5, x.sha1)) {
    FillIntegrityDataError(error, job, kSliceCompletedCodeBase + 13);
    x.FileFields(x.firstUrl);
    return false;
  }

  bool jobEnding = false;
  TransferRequestPlan plan = MakeSlicePlan(L"attachFileSliceCompleted", x.firstUrl, *x.file, jobEnding);
  // The callbacks hold x by reference; that works because the plan is used only within this call,
  // while x is still alive.
  plan.transportFailureSubject = [&x](const std::wstring& url) {
    return url + L"\t" + x.path + L"\tstartOffset: " + std::to_wstring(x.start) + L"\tendOffset: " +
           std::to_wstring(x.end);
  };
  // A redirect repeats the notice only: the PUT's bytes stay counted.
  plan.writeFields = [this, &x](CVeloCURL& curl, const std::string& publicKey, bool credentials) {
    WriteSliceCompletedFields(x, curl, publicKey, credentials);
  };
  plan.prepare = [this](CVeloCURL& curl) {
    curl.SetLowSpeedTimeout(options->GetLowSpeedTimeoutSecond());
    curl.SetMaxSendSpeed(options->GetSessionLimitRate());
  };

  job.GetJobLog().Basic([&] {
    return L"AttachFileSliceCompleted\t" + x.path + L"\t" + std::to_wstring(x.size) + L"\tstartOffset: " +
           std::to_wstring(x.start) + L"\tendOffset: " + std::to_wstring(x.end) + L"\tUpload Start\r\n";
  });
  CTransferRequest request(job, httpClient);
  TransferAnswer answer;
  if (!request.Send(plan, answer, error)) {
    // The job is stopping, so the broken request is not reported as a slice failure.
    if (jobEnding) return true;
    // Names the address that was actually tried, or the first one when the request got no further
    // than its start.
    x.FileFields(answer.url.empty() ? x.firstUrl : answer.url);
    if (answer.transportResult != 0) {
      error.SetTitle(job.GetMessageText(L"ID_ERRTITLE_HTTP_CONNECT_DATA_FAIL"));
      error.SetFlag1(true);
    }
    return false;
  }
  return JudgeSliceCompletedAnswer(x, request, plan, answer);
}

// Writes the whole form from x and the options and changes neither, so it can run again for a
// redirected request with a different key or without credentials.
void CUploadTransferThread::WriteSliceCompletedFields(const PartExchange& x, CVeloCURL& curl,
                                                      const std::string& publicKey, bool credentials) {
  const CUploadFileInfo& file = *x.file;
  const auto add = [&](const wchar_t* field, const std::wstring& value) { curl.AddFormField(true, field, value); };
  WriteSliceHeadFields(curl, L"attachFileSliceCompleted", file);
  add(L"_clientpath", options->IsHideClientPath() ? std::wstring() : x.path);
  add(L"_serverpath", file.GetServerFilePath());
  add(L"_compressed", L"0");
  add(L"_filesize", std::to_wstring(x.size));
  add(L"_folder", file.GetFolderName());
  add(L"_rootPath", options->GetRootPath());
  add(L"_subdir", options->GetSubDir());
  // The cookie goes only where the job's cookie may go.
  if (credentials) curl.AddFormFieldA(L"_cookie", options->cookie, true);
  add(L"_start_offset", std::to_wstring(x.start));
  add(L"_end_offset", std::to_wstring(x.end));
  add(L"_encrypt", file.IsCrypt() ? L"1" : L"0");
  curl.AddFormFieldA(L"_fileId", x.key, true);
  add(L"_slice_transfer", file.IsUsePresignedUrl() ? L"1" : L"0");
  if (x.integrity) {
    add(L"_crc32", x.crc32);
    add(L"_md5", x.md5);
    add(L"_sha1", x.sha1);
  }
  WriteJobFields(curl, file, publicKey);
}

bool CUploadTransferThread::JudgeSliceCompletedAnswer(PartExchange& x, CTransferRequest& request,
                                                      const TransferRequestPlan& plan, const TransferAnswer& answer) {
  TransferErrorInfo& error = x.error;
  // An answer that is unreadable or has no code cannot count as acceptance, so it becomes a script
  // error instead of being taken as code 0.
  if (!answer.parsed || !answer.codeRead) {
    request.FillScriptError(plan, answer, error, L"AttachFile", kSliceCompletedCodeBase);
    x.FileFields(answer.url);
    return false;
  }
  if (answer.code == 0) return true;
  x.FileFields(std::wstring());
  error.SetType(L"AttachFile");
  error.SetTitle(job.GetMessageText(L"ID_ERRTITLE_SERVER_SCRIPT_ERROR"));
  // A refusal with code 7 is recorded as 50007, which keeps it apart from the plain HTTP status a
  // refused PUT records. The body goes into the record only in redacted form.
  error.SetCode(CTransferRequest::AddCodeBase(kSliceCompletedCodeBase, answer.code));
  error.SetMessage(RedactAnswerText(answer.Body()));
  error.SetDetail(RedactAnswerText(answer.Body()));
  return false;
}
