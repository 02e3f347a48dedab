/*
 * Uploads one queued item to the document server as a multipart request, or creates a folder there
 * when the item is one. SendAttachFile drives the steps over one DocumentSend on its stack: find
 * the file and slice, check the local file, build the exchange, let SendEcmRequest run it, then
 * turn the answer into a completed slice or a filled error record. The exchange calls back here
 * for each attempt's fields and before a followed redirect, so the byte counts of the slice, the
 * file and the job are taken back between attempts. Once file and slice are found, each return
 * goes through FinishDocumentSend.
 */
#include "ecm/KarmoECMUploadTransferThread.h"

#include <curl/curl.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/pointer_cast.hpp>
#include <memory>
#include <optional>

#include "common/JsonValue.h"
#include "common/KarmoECMUploadInfo.h"
#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "ecm/EcmPaths.h"
#include "ecm/EcmRequest.h"
#include "request/VeloCURL.h"
#include "transfer/job/JobContext.h"
#include "transfer/job/JobLog.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/FileSlice.h"
#include "transfer/model/TransferErrorInfo.h"
#include "transfer/model/TransferItem.h"
#include "transfer/model/UploadFileInfo.h"
#include "transfer/upload/SliceEventArgs.h"
#include "transfer/upload/UploadRequestParts.h"

namespace {

// UTC, so the times set on files and slices do not depend on the local time zone.
boost::posix_time::ptime Now() { return boost::posix_time::microsec_clock::universal_time(); }

// What the document answer says: taken, refused (20007) or no JSON (50000).
enum class Verdict { kTaken, kRefused, kScript };

// The ECM settings a send reads, copied once per item.
struct DocumentSettings {
  std::string user;
  std::wstring regfolUrl, docTitle;
  bool isMulti = false, isAvailableZipUpload = false;
};

// Without ECM info in the options the defaults stay: empty texts and both flags false.
DocumentSettings ReadSettings(const CPropertyDataBase& options) {
  DocumentSettings settings;
  if (const auto ecm = options.GetKarmoECMUploadInfo()) {
    settings.user = ecm->GetUser();
    settings.regfolUrl = ecm->GetRegfolUrl();
    settings.docTitle = ecm->GetDocTitle();
    settings.isMulti = ecm->isMulti;
    settings.isAvailableZipUpload = ecm->isAvailableZipUpload;
  }
  return settings;
}

// A document answer: "SUCCESS", and when "data"."document" is an array, a
// first element whose "docId" is not empty (an empty array holds no
// document, so it is refused).
Verdict JudgeDocument(const WJsonDocument& answer) {
  // The default is an empty text, so an answer without a status is refused. The comparison is
  // exact: "success" in small letters is refused too.
  if (WJsonValueToWString(WJsonMember(answer, L"status"), L"") != L"SUCCESS") return Verdict::kRefused;
  const WJsonValue& document = WJsonMember(WJsonMember(answer, L"data"), L"document");
  // Without an array there is no docId to look at and the status alone decides; a folder's
  // folderId is checked later, in KeepDocumentAnswer.
  if (!document.IsArray()) return Verdict::kTaken;
  if (document.Empty()) return Verdict::kRefused;
  // Only the first element counts: [{"docId":"A1"},{}] is taken, [{"docId":""},{"docId":"A1"}] is
  // refused.
  return WJsonValueToString(WJsonMember(document[0], L"docId"), "").empty() ? Verdict::kRefused : Verdict::kTaken;
}

}  // namespace

CKarmoECMUploadTransferThread::CKarmoECMUploadTransferThread(int32_t sessionIndex, CKarmoECMUploadJobContext& job,
                                                             boost::shared_ptr<CPropertyDataBase> options,
                                                             boost::shared_ptr<CFileInfoList> fileList,
                                                             CTransferItemQueue* workQueue)
    : CUploadTransferThread(sessionIndex, job, std::move(options), std::move(fileList), workQueue, false),
      ecmJob(job) {
  // The thread may call SendAttachFile at once, which needs ecmJob set and this class's overrides
  // in place. While the base constructor runs neither holds, so the start waits until here.
  StartThread();
}

// Waits for the thread while ecmJob and the overrides still exist; after this destructor the
// thread would call into a part already destroyed.
CKarmoECMUploadTransferThread::~CKarmoECMUploadTransferThread() { Join(); }

// The working state that the steps of one send share. It keeps references to the caller's item and
// error, so it must not outlive the SendAttachFile call.
struct CKarmoECMUploadTransferThread::DocumentSend {
  DocumentSend(const boost::shared_ptr<CUploadTransferItem>& item, TransferErrorInfo& error)
      : item(item), error(error), key(item->GetUniqueId()) {}

  const boost::shared_ptr<CUploadTransferItem>& item;
  TransferErrorInfo& error;
  const std::string key;
  boost::shared_ptr<CUploadFileInfo> file;
  boost::shared_ptr<CFileSlice> slice;
  DocumentSettings settings;
  int64_t start = 0, end = 0, size = 0;
  int64_t sentBefore = 0;  // the slice's bytes counted before this send
  std::wstring path;
  bool folder = false;
  bool noClientIO = false;
  std::wstring url;           // the first attempt's URL
  std::wstring serverFolder;  // the document's folder on the server, in slash form
  // The current attempt's read-callback record; a followed redirect makes
  // a new one.
  std::unique_ptr<SliceEventArgs> args;
};

bool CKarmoECMUploadTransferThread::SendAttachFile(const boost::shared_ptr<CUploadTransferItem>& item,
                                                   TransferErrorInfo& error) {
  DocumentSend send(item, error);
  // This is the one failure that leaves the error record unfilled and reports no status, since the
  // file or its slice is gone.
  if (!BeginDocumentSend(send)) return false;
  if (!CheckDocumentData(send)) return FinishDocumentSend(send, false);

  const EcmExchange exchange = MakeDocumentExchange(send);
  job.GetJobLog().Basic([&] {
    return L"AttachFile\t" + send.path + L"\t" + std::to_wstring(send.size) + L"\tstartOffset: " +
           std::to_wstring(send.start) + L"\tendOffset: " + std::to_wstring(send.end) + L"\tUpload Start\r\n";
  });
  EcmAnswer answer;
  const EcmResult result = SendEcmRequest(job, exchange, answer);
  // Stands before the returns below, so an attempt whose data had started leaves the active count
  // whatever the result. It keeps send.args alive, because FillDocumentSendFailure still reads
  // readFailed from it.
  EndDocumentAttempt(send);
  if (result == EcmResult::kJobEnding) return FinishDocumentSend(send, true);
  if (result == EcmResult::kFailed) return FinishDocumentSend(send, FillDocumentSendFailure(send, answer));
  return FinishDocumentSend(send, KeepDocumentAnswer(send, answer));
}

bool CKarmoECMUploadTransferThread::BeginDocumentSend(DocumentSend& send) {
  // The cast also gives null for a list entry of another type, which ends the send just like a
  // missing file.
  send.file = boost::dynamic_pointer_cast<CUploadFileInfo>(fileList->FindFileInfo(send.key));
  send.slice = send.file ? send.file->FindFileSlice(send.item->GetStartOffset()) : nullptr;
  if (!send.file || !send.slice) {
    job.GetJobLog().Debug([&] {
      return "SendAttachFile\t" + send.key + (send.file ? "\tErase FileSlice\r\n" : "\tErase FileInfo\r\n");
    });
    return false;
  }
  CUploadFileInfo& file = *send.file;
  // A later send of the same file finds the flag set and keeps the first start time.
  if (!file.IsTransferStart()) {
    file.SetTransferStart(true);
    file.SetTransferStartTime(Now());
  }
  send.settings = ReadSettings(*options);
  send.start = send.item->GetStartOffset();
  send.end = send.item->GetEndOffset();
  send.size = file.GetFileSize();
  send.path = file.GetFilePath();
  send.folder = file.IsFolder();
  send.noClientIO = options->IsDisableClientIO();
  const std::wstring via = file.GetViaUrl();
  // A folder goes to regfolUrl. A file goes to its own via URL when it has one, otherwise to its
  // URL for this session's index.
  send.url = send.folder ? send.settings.regfolUrl : (via.empty() ? file.GetUrl(sessionIndex) : via);
  // Read before an attempt adds bytes, because CheckDocumentData uses it to place the file.
  send.sentBefore = send.slice->GetTotalTransferBytes();

  std::wstring rootPath = options->GetRootPath();
  // One trailing slash is dropped before the join: "/docs/" goes in as "/docs", and "/" as an
  // empty text.
  if (!rootPath.empty() && rootPath.back() == L'/') rootPath.pop_back();
  send.serverFolder = JoinServerPath(JoinServerPath(rootPath, options->GetSubDir()), file.GetFolderName());
  ToSlashPathW(send.serverFolder);
  return true;
}

bool CKarmoECMUploadTransferThread::CheckDocumentData(DocumentSend& send) {
  // A folder has no local data to open, and with client IO disabled the local file is neither
  // opened nor positioned here.
  if (send.folder || send.noClientIO) return true;
  std::wstring opened;
  if (send.item->GetFileHandle(opened) == -1) {
    FillFileAccessError(send.error, job, 20001, L"attachFile IsOpen");
    // With named false only the URL and path are added; name, key and step stay as
    // FillFileAccessError left them.
    FillFileFields(send, send.url, false);
    return false;
  }
  // The position is the item's start plus the bytes already counted: start 1000 with 200 counted
  // seeks to 1200. A file with IsCrypt set is not positioned here, nor in RollBackDocumentAttempt.
  if (!send.file->IsCrypt() && !send.item->Seek(send.start + send.sentBefore, 0)) {
    FillFileAccessError(send.error, job, 20003, L"attachFile Seek");
    FillFileFields(send, send.url, true);
    // Has to follow FillFileFields, which with named true sets the step to "attachFile" and would
    // overwrite this one.
    send.error.SetStep(L"attachFile Seek");
    return false;
  }
  return true;
}

// The lambdas capture send by reference, so the exchange may be used only while that DocumentSend
// lives. writeFields reads the slice's counters when it is called, not now, so an attempt after a
// redirect sees the rolled-back values.
EcmExchange CKarmoECMUploadTransferThread::MakeDocumentExchange(DocumentSend& send) {
  EcmExchange exchange;
  exchange.name = L"attachFile";
  exchange.logTitle = L"sendAttachFile";
  exchange.subject = send.url + L"\t" + send.path + L"\tstartOffset: " + std::to_wstring(send.start) +
                     L"\tendOffset: " + std::to_wstring(send.end);
  exchange.url = send.url;
  exchange.client = httpClient;
  exchange.localInterface = job.GetAdapterAddress(sessionIndex);
  exchange.stopped = [this] { return IsStop(); };
  exchange.beforeRedirect = [this, &send] { RollBackDocumentAttempt(send); };
  exchange.writeFields = [this, &send](CVeloCURL& client, const std::wstring& attemptUrl) {
    job.GetJobLog().Debug([&] {
      return send.key + " StartOffset : " + std::to_string(send.start) + " EndOffset : " + std::to_string(send.end) +
             " transferBytes : " + std::to_string(send.slice->GetTotalTransferBytes()) + " - Upload\r\n";
    });
    // The job's post data goes in first, then the file's own, then the fixed fields of a folder or
    // a document.
    client.AddFormFields(options->GetPostDataMap(), true);
    client.AddFormFields(send.file->GetPostData(), true);
    if (send.folder)
      WriteFolderFields(send, client, attemptUrl);
    else
      WriteDocumentFields(send, client);
  };
  return exchange;
}

// A folder sends its full path, its own name included, while a document sends the containing
// folder and gives its name with the file part. The url field carries the current attempt's URL,
// so it changes after a followed redirect. No args are made here, since no file data is read.
void CKarmoECMUploadTransferThread::WriteFolderFields(const DocumentSend& send, CVeloCURL& client,
                                                      const std::wstring& attemptUrl) {
  std::wstring folderPath = JoinServerPath(send.serverFolder, send.file->GetFileName());
  ToSlashPathW(folderPath);
  client.AddFormFieldA(L"user", send.settings.user, true);
  client.AddFormFieldA(L"userId", send.settings.user, true);
  client.AddFormField(true, L"path", folderPath);
  client.AddFormField(true, L"url", attemptUrl);
}

void CKarmoECMUploadTransferThread::WriteDocumentFields(DocumentSend& send, CVeloCURL& client) {
  const DocumentSettings& settings = send.settings;
  client.AddFormFieldA(L"user", settings.user, true);
  client.AddFormField(true, L"path", send.serverFolder);
  if (!settings.docTitle.empty()) client.AddFormField(true, L"docTitle", settings.docTitle);
  client.AddFormFieldA(L"isMulti", settings.isMulti ? "true" : "false", true);
  client.AddFormFieldA(L"isAvailableZipUpload", settings.isAvailableZipUpload ? "true" : "false", true);
  // The end offset is inclusive, hence the + 1: start 0 and end 99 make 100 bytes. A 0-byte file
  // needs its own case, because start 0 and end 0 would give 1.
  const int64_t whole = send.size == 0 ? 0 : send.end - send.start + 1;
  // The part holds only what is not yet counted, in step with the seek position: 30 of 100 bytes
  // counted leaves 70. The max keeps a count beyond the slice from giving a negative length.
  const int64_t length = std::max<int64_t>(whole - send.slice->GetTotalTransferBytes(), 0);
  // send owns the record and the client gets only a raw pointer to it, so it has to live until the
  // attempt is over.
  send.args = std::make_unique<SliceEventArgs>(&job, httpClient, send.file, send.slice, send.item, send.noClientIO);
  client.SetReadCallback(send.args.get(), &ReadSliceData);
  client.formFields.AppendFormField("file", send.file->GetNewFileName(), send.args.get(), length);
  // A 0-byte document is an empty part, not a missing one.
  client.formFields.fields.back().sendWhenEmpty = true;
}

void CKarmoECMUploadTransferThread::EndDocumentAttempt(DocumentSend& send) {
  // A folder has no args, and an attempt that failed before its data started has dataStarted
  // false; neither lowers the count.
  if (send.args && send.args->dataStarted) job.DecreaseActiveTransferCount();
}

// The active count is released first, while args still exists. Resetting args afterwards keeps the
// EndDocumentAttempt call after the exchange from releasing the same attempt twice.
void CKarmoECMUploadTransferThread::RollBackDocumentAttempt(DocumentSend& send) {
  EndDocumentAttempt(send);
  CFileSlice& slice = *send.slice;
  // The attempt's own share of the total. With 200 bytes counted earlier and 50 by this attempt
  // the total is 250; taking off 50 leaves 200, so the next attempt reads from start + 200.
  const int64_t counted = slice.GetTransferBytes();
  // Only a positive count is cast, since a negative one would become a huge unsigned number.
  if (counted > 0) {
    slice.SubtractTotalTransferBytes(counted);
    send.file->SubtractTransferBytes(static_cast<uint64_t>(counted));
    job.SubtractTransferredBytes(static_cast<uint64_t>(counted));
  }
  // Zeroed so the next attempt counts afresh; otherwise a second redirect would take the same
  // bytes off again.
  slice.SetTransferBytes(0);
  send.args.reset();
  if (!send.folder && !send.noClientIO && !send.file->IsCrypt())
    send.item->Seek(send.start + slice.GetTotalTransferBytes(), 0);
}

bool CKarmoECMUploadTransferThread::FillDocumentSendFailure(DocumentSend& send, const EcmAnswer& answer) {
  TransferErrorInfo& error = send.error;
  // After redirects the answer's URL may differ from the first one, which serves only when the
  // answer carries none.
  FillFileFields(send, answer.url.empty() ? send.url : answer.url, true);
  error.SetTitle(job.GetMessageText(answer.status != 0 ? L"ID_ERRTITLE_SEND_INFO_FAIL"
                                                            : L"ID_ERRTITLE_HTTP_CONNECT_DATA_FAIL"));
  if (answer.status != 0) {
    // An answer that is not 2xx and no redirect followed.
    error.SetType(L"AttachFile");
    error.SetCode(answer.status);
    error.SetMessage(answer.body);
    error.SetDetail(answer.body);
    return false;
  }
  const std::wstring text = GetCurlErrorText(answer.transportResult);
  // A failed read of the local file also ends the transfer with a libcurl error, so readFailed is
  // asked first; otherwise the record would blame the connection. The libcurl text becomes the
  // detail in both cases.
  if (send.args && send.args->readFailed) {
    FillSliceReadFailure(error, job);
  } else {
    error.SetType(L"Curl");
    error.SetCode(answer.transportResult);
    error.SetMessage(text);
    error.SetFlag1(true);
  }
  error.SetDetail(text);
  return false;
}

bool CKarmoECMUploadTransferThread::FolderAuthorised(const std::string& folderId) {
  // The ID is tested first, so an empty one never reaches GetAuthSetting.
  return !folderId.empty() && ecmJob.GetAuthSetting("C", folderId);
}

bool CKarmoECMUploadTransferThread::KeepDocumentAnswer(DocumentSend& send, const EcmAnswer& answer) {
  WJsonDocument document;
  document.Parse(answer.body.c_str());
  // Starting from the script error means that a body that does not parse and one whose top level
  // is no object, such as [], both end as 50000.
  Verdict verdict = Verdict::kScript;
  if (!document.HasParseError() && document.IsObject()) {
    verdict = JudgeDocument(document);
    // The authority is set only once the status has passed. If that fails, the folder counts as
    // refused although its creation was answered with SUCCESS.
    if (verdict == Verdict::kTaken && send.folder &&
        !FolderAuthorised(WJsonValueToString(WJsonMember(WJsonMember(document, L"data"), L"folderId"), "")))
      verdict = Verdict::kRefused;
  }
  if (verdict == Verdict::kTaken) {
    // The slice is marked complete and the file closed before the two notifications, so their
    // receivers find a finished slice.
    send.slice->SetRequestTime(Now());
    send.slice->SetTransferCompleted(true);
    send.item->CloseFile();
    job.NotifySliceCompleted(send.file, send.slice);
    job.NotifyUploadSliceCompleted(send.file, send.slice);
    return true;
  }
  TransferErrorInfo& error = send.error;
  FillFileFields(send, answer.url.empty() ? send.url : answer.url, true);
  // Both failures keep the whole body as detail. The message differs: the body again for a script
  // error, the looked-up text for a refusal.
  error.SetDetail(answer.body);
  if (verdict == Verdict::kScript) {
    error.SetType(L"AttachFile");
    error.SetTitle(job.GetMessageText(L"ID_ERRTITLE_SERVER_SCRIPT_ERROR"));
    error.SetCode(50000);
    error.SetMessage(answer.body);
    return false;
  }
  const std::wstring refused = job.GetMessageText(L"ID_ERRTITLE_NOT_PATH_UPLOAD_ERROR");
  error.SetType(L"FileAccess");
  error.SetTitle(refused);
  error.SetCode(20007);
  error.SetMessage(refused);
  return false;
}

void CKarmoECMUploadTransferThread::FillFileFields(DocumentSend& send, const std::wstring& url, bool named) {
  TransferErrorInfo& error = send.error;
  error.SetUrl(url);
  error.SetExtra(send.path);
  if (!named) return;
  error.SetFileName(send.file->GetFileName());
  error.SetTextA(send.key);
  error.SetStep(L"attachFile");
}

// The last step of a send, so whatever the two reports should show on the file and slice has to be
// set before it.
bool CKarmoECMUploadTransferThread::FinishDocumentSend(DocumentSend& send, bool result) {
  job.NotifyFileStatus(send.file);
  job.NotifySliceTransferred(send.file, send.slice);
  return result;
}
