// The two variants of the session's fetch: the relay fetch (getFileSlice
// posted to the file's relay URL) and the request for a pre-signed storage
// URL of a slice.
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/pointer_cast.hpp>

#include "common/BoundedJson.h"
#include "common/JsonValue.h"
#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "request/Redaction.h"
#include "request/RedirectPolicy.h"
#include "request/ResponseData.h"
#include "request/UrlBuilder.h"
#include "request/VeloCURL.h"
#include "transfer/download/DownloadData.h"
#include "transfer/download/DownloadJobContext.h"
#include "transfer/download/DownloadTransferThread.h"
#include "transfer/job/JobLog.h"
#include "transfer/job/TransferRequest.h"
#include "transfer/model/DownloadFileInfo.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/FileSlice.h"
#include "transfer/model/TransferErrorInfo.h"
#include "transfer/model/TransferItem.h"

namespace {

boost::posix_time::ptime Now() { return boost::posix_time::microsec_clock::universal_time(); }

}  // namespace

// What the steps of one relay fetch share. Lives on the session's thread
// for one call.
struct CDownloadTransferThread::ViaFetch {
  ViaFetch(const CTransferItem& item, boost::shared_ptr<CDownloadFileInfo> fileRecord,
           boost::shared_ptr<CDownloadFileSlice> sliceRecord, int32_t sessionIndex)
      : file(std::move(fileRecord)),
        slice(std::move(sliceRecord)),
        endOffset(item.GetEndOffset()),
        requestStart(item.GetStartOffset() + slice->GetTotalTransferBytes()),
        fileUrl(file->GetUrl(sessionIndex)),
        viaUrl(file->GetViaUrl()),
        url(viaUrl.empty() ? fileUrl : viaUrl),
        start(std::to_wstring(requestStart)),
        end(std::to_wstring(endOffset)),
        where(L"GetViaFileSlice\t" + url + L"\tstartOffset: " + start + L"\tendOffset: " + end) {}

  const boost::shared_ptr<CDownloadFileInfo> file;
  const boost::shared_ptr<CDownloadFileSlice> slice;
  const int64_t endOffset;
  const int64_t requestStart;  // the slice's first byte not yet written
  const std::wstring fileUrl;  // the file's own URL for this session
  const std::wstring viaUrl;   // the relay's, or empty
  const std::wstring url;      // the URL asked
  const std::wstring start, end;
  const std::wstring where;  // the lines' request and range
  std::wstring requestText;  // the request's HTTP-log text, once sent

  int64_t Remaining() const { return endOffset - requestStart + 1; }
};

bool CDownloadTransferThread::GetViaFileSlice(const boost::shared_ptr<CTransferItem>& item, TransferErrorInfo& error,
                                              bool& retry) {
  boost::shared_ptr<CDownloadFileInfo> file;
  boost::shared_ptr<CDownloadFileSlice> slice;
  bool result = false;
  if (!ResolveItem("GetViaFileSlice", item, file, slice, result)) return result;
  ViaFetch via(*item, file, slice, sessionIndex);

  CDownloadData answer(downloadJob, file, slice, item, options->charset);
  PrepareViaRequest(via, answer);
  Log([&] {
    return L"GetViaFileSlice\t" + via.url + L"\t" + file->GetNewFileName() + L"\tstartOffset: " + via.start +
           L"\tendOffset: " + via.end + L"\tDownload Start\r\n";
  });
  if (!file->IsTransferStart()) {
    file->SetTransferStart(true);
    file->SetTransferStartTime(Now());
  }
  slice->SetReceiving(true);

  if (file->GetFileSize() == 0 || file->IsFolder()) {
    CompleteWithoutRequest(file, slice, via.where + L"\tgetViaFileSlice Completed\r\n");
    return true;
  }
  const int rc = SendViaRequest(via, answer);
  return JudgeViaAnswer(via, answer, rc, error, retry);
}

void CDownloadTransferThread::PrepareViaRequest(const ViaFetch& via, CDownloadData& answer) {
  // The relay URL's path is plain text and only its query values keep their
  // escapes, as the file URL of the plain fetch.
  SetUpRequest(via.url, true, true);
  CVeloCURL& client = *httpClient;
  client.multipart = true;
  client.AddFormField(true, L"_action", L"getFileSlice");
  client.AddFormField(true, L"_startOffset", via.start);
  client.AddFormField(true, L"_endOffset", via.end);
  if (!via.viaUrl.empty()) client.AddFormField(true, L"_destination", via.fileUrl);
  client.SetHeaderData(&answer);
  client.SetWriteCallback(&answer, &CDownloadData::OnWriteData);
  if (!via.file->IsTempSize()) answer.ExpectRange(via.requestStart, via.endOffset, false, false);
}

int CDownloadTransferThread::SendViaRequest(ViaFetch& via, CDownloadData& answer) {
  CVeloCURL& client = *httpClient;
  int rc = client.SendRequest(false, nullptr, nullptr, nullptr, nullptr);
  answer.HandOver();
  if (answer.IsStarted()) job.DecreaseActiveTransferCount();
  if (rc == CURLE_WRITE_ERROR && answer.IsOverlong()) {
    // Every asked byte came; what ran past the range was not read.
    Log([&] { return via.where + L"\tthe answer ran past the range asked; the rest was dropped\r\n"; });
    rc = CURLE_OK;
  }
  via.requestText = L"getViaFileSlice\r\n\r\n" + client.GetRequestText() + L"\r\n";
  return rc;
}

bool CDownloadTransferThread::JudgeViaAnswer(const ViaFetch& via, CDownloadData& answer, int rc,
                                             TransferErrorInfo& error, bool& retry) {
  if (!answer.GetMismatch().empty()) {
    job.GetJobLog().Http([&] { return via.requestText + answer.GetHeaderText(); });
    job.NotifyFileStatus(via.file);
    if (job.IsCancel() || job.IsError()) return true;
    return UnusableAnswer(*via.file, *via.slice, answer.GetStatusCode(), answer.GetMismatch(), via.where, via.url,
                          L"getViaFileSlice", error, retry);
  }
  if (rc == CURLE_OK && answer.IsStatusOk() && !via.file->IsTempSize() && answer.GetReceivedBytes() == 0) {
    job.GetJobLog().Http([&] { return via.requestText + answer.GetHeaderText(); });
    return UnusableAnswer(*via.file, *via.slice, answer.GetStatusCode(), kNoByte, via.where,
                          via.url, L"getViaFileSlice", error, retry);
  }
  if (rc == CURLE_OK && answer.IsStatusOk()) return TakeViaAnswer(via, answer, retry);
  if (rc == CURLE_OK || answer.IsErrorBodyCut()) return RefusedViaAnswer(via, answer, error);
  return FailViaTransfer(via, answer, rc, error, retry);
}

bool CDownloadTransferThread::TakeViaAnswer(const ViaFetch& via, const CDownloadData& answer, bool& retry) {
  // An answer that ended before the slice's last byte is a cut transfer,
  // asked for again from where the data stopped, as in the plain fetch.
  if (!via.file->IsTempSize() && static_cast<int64_t>(answer.GetReceivedBytes()) < via.Remaining()) {
    Log([&] {
      return via.where + L"\tpartial answer: " + std::to_wstring(answer.GetReceivedBytes()) +
             L" bytes\tgetViaFileSlice Failed\r\n";
    });
    job.GetJobLog().Http([&] { return via.requestText + answer.GetHeaderText(); });
    retry = true;
    return false;
  }
  via.slice->SetRequestTime(Now());
  via.slice->SetRequested(true);
  Log([&] { return via.where + L"\tgetViaFileSlice Completed\r\n"; });
  job.GetJobLog().Http([&] { return via.requestText + answer.GetHeaderText(); });
  job.NotifyFileStatus(via.file);
  job.NotifySliceTransferred(via.file, via.slice);
  return true;
}

bool CDownloadTransferThread::RefusedViaAnswer(const ViaFetch& via, const CDownloadData& answer,
                                               TransferErrorInfo& error) {
  // Redirects included: the relay request goes to the relay only.
  const std::wstring rawBody = answer.GetBody();
  const std::wstring body = RedactAnswerText(rawBody);
  Log([&] { return via.where + L"\tgetViaFileSlice Failed\r\n"; });
  job.GetJobLog().Http([&] { return via.requestText + answer.GetHeaderText() + body; });
  FillFileFields(error, *via.file, via.url, L"getViaFileSlice");
  FillAnswerRecord(error, answer.GetStatusCode(), rawBody, body, L"GetViaFileSlice");
  return false;
}

bool CDownloadTransferThread::FailViaTransfer(const ViaFetch& via, const CDownloadData& answer, int rc,
                                              TransferErrorInfo& error, bool& retry) {
  job.NotifyFileStatus(via.file);
  job.NotifySliceTransferred(via.file, via.slice);
  if (job.IsCancel() || job.IsError()) return true;
  const FailedTransfer failed{rc, via.Remaining(), via.url + L"\tstartOffset: " + via.start + L"\tendOffset: " + via.end,
                              via.requestText, L"getViaFileSlice"};
  if (!EvaluateTransferFailure(failed, answer, *via.slice, error)) {
    retry = true;
    return false;
  }
  FillFileFields(error, *via.file, via.url, L"getViaFileSlice");
  return false;
}

std::wstring CDownloadTransferThread::GetPreSignedUrl(const boost::shared_ptr<CDownloadFileInfo>& file,
                                                      int64_t requestStart, int64_t endOffset, bool presigned,
                                                      int64_t sliceStart, TransferErrorInfo& error) {
  if (job.IsCancel() || job.IsError() || !options->IsPreSignedUrl()) return {};
  std::wstring requestUrl = file->GetUrl(sessionIndex);
  if (presigned) {
    if (requestUrl.find(L'?') == std::wstring::npos) requestUrl += L"?";
    requestUrl += MakeSliceRangeQuery(requestStart, endOffset, sliceStart, requestUrl, true);
  }
  const std::wstring name = file->GetNewFileName();

  CResponseData answer(options->charset, options->isEncryptMetaData, options->fileKey, options->fileIv);
  // A URL or a small JSON object: held whole, so bounded.
  answer.maxBufferedBody = TransferRequestPlan::kMaxTaggedAnswerBytes;
  // The file URL is read as the plain fetch reads it (its path plain text):
  // decoding it would ask for another file when a name holds "%".
  SetUpRequest(requestUrl, true, true);
  CVeloCURL& client = *httpClient;
  client.SetHeaderData(&answer);
  client.SetWriteCallback(&answer, &WriteBodyToText);

  Log([&] { return L"GetPreSignedUrl\t" + requestUrl + L"\t" + name + L"\tStart\r\n"; });
  const int rc = client.SendRequest(false, nullptr, nullptr, nullptr, nullptr);
  const std::wstring requestText = L"GetPreSignedUrl\r\n\r\n" + client.GetRequestText() + L"\r\n";
  const auto fileFields = [&] {
    error.SetFileName(file->GetFileName());
    error.SetTextA(file->GetUniqueId());
    error.SetUrl(requestUrl);
    error.SetExtra(name);
    error.SetStep(L"getPreSignedUrl");
  };
  if (rc != CURLE_OK) {
    FillCurlRecord(error, rc, GetCurlErrorText(rc));
    fileFields();
    return {};
  }

  // The answer's URL carries its signature in its query: the log gets the
  // answer without it.
  const std::wstring body = answer.GetBody();
  job.GetJobLog().Http([&] { return requestText + answer.GetHeaderText() + RedactSignedAnswerText(body); });
  if (!answer.IsStatusOk()) {
    const std::wstring text = RedactAnswerText(body);
    error.SetType(L"GetFileSlice");
    error.SetTitle(job.GetMessageText(L"ID_ERRTITLE_FILE_DOWNLOAD_FAIL"));
    error.SetCode(answer.GetStatusCode());
    error.SetMessage(text);
    error.SetDetail(text);
    fileFields();
    return {};
  }
  Log([&] { return L"GetPreSignedUrl\t" + requestUrl + L"\tCompleted\r\n"; });
  job.GetJobLog().Http([&] { return requestText + answer.GetHeaderText(); });

  std::wstring result;
  if (boost::starts_with(body, L"http")) {
    result = boost::trim_copy(body);
  } else {
    WJsonDocument document;
    std::string why;
    if (!ParseBoundedWJson(body, document, &why)) {
      job.GetJobLog().Basic([&] { return "GetPreSignedUrl\t" + why + "\tError\r\n"; });
      return {};
    }
    result = WJsonValueToWString(WJsonMember(document, L"presignedUrl"), L"");
  }
  // Only a web URL is fetched; anything else is no usable answer, and the
  // fetch goes to the file's URL.
  UrlOrigin origin;
  const bool web = boost::istarts_with(result, L"http://") || boost::istarts_with(result, L"https://");
  if (!result.empty() && (!web || !GetUrlOrigin(result, origin))) {
    Log([&] { return L"GetPreSignedUrl\t" + UrlWithoutQuery(result) + L"\tnot an http or https URL\tError\r\n"; });
    return {};
  }
  return result;
}
