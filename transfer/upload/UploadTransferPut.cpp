// The pre-signed side of an upload session: a slice's bytes go by PUT to
// the storage URL that attachFile handed out, and the transfer server is
// told with attachFileSliceCompleted that the part is in place.
#include <curl/curl.h>

#include <boost/algorithm/string/erase.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/pointer_cast.hpp>
#include <memory>

#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "request/Redaction.h"
#include "request/ResponseData.h"
#include "request/VeloCURL.h"
#include "transfer/job/TransferManagerBaseThread.h"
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

bool CUploadTransferThread::SendAttachFileByPut(const boost::shared_ptr<CUploadTransferItem>& item,
                                                TransferErrorInfo& error) {
  const std::string key = item->GetUniqueId();
  boost::shared_ptr<CUploadFileInfo> file;
  boost::shared_ptr<CFileSlice> slice;
  if (!FindItemSlice(*item, "SendAttachFileByPut", file, slice)) return false;
  const int64_t start = item->GetStartOffset();
  const int64_t end = item->GetEndOffset();
  const int64_t size = file->GetFileSize();
  const std::wstring path = file->GetFilePath();
  const std::wstring putUrl = slice->GetPresignedUrl();
  // An empty file has no part to store (attachFile took its slice).
  if (size == 0 && !file->IsCrypt() && putUrl.empty()) return true;
  const auto fileFields = [&](const std::wstring& url) {
    error.SetFileName(file->GetFileName());
    error.SetTextA(key);
    error.SetUrl(url);
    error.SetExtra(path);
    error.SetStep(L"attachFileByPut");
  };
  if (putUrl.empty()) {
    fileFields(file->GetUrl(sessionIndex));
    error.SetType(L"AttachFile");
    error.SetTitle(manager->GetMessageText(L"ID_ERRTITLE_SERVER_SCRIPT_ERROR"));
    error.SetCode(kSliceCompletedCodeBase);
    error.SetDetail(L"PreSignedUrl Empty");
    return false;
  }
  const std::wstring loggedUrl = UrlWithoutQuery(putUrl);
  const bool noClientIO = options->IsDisableClientIO();
  const int64_t sentBefore = slice->GetTotalTransferBytes();
  const int64_t sliceLength = size == 0 ? 0 : end - start + 1;
  const int64_t toSend = std::max<int64_t>(sliceLength - sentBefore, 0);

  // The storage host is not the transfer server and the URL carries its own
  // authorisation: no cookie and none of the job's custom headers go there.
  CVeloCURL& curl = *httpClient;
  curl.Reset();
  curl.isPut = true;
  curl.proxyUrlProvider = manager->proxyLookupCallback;
  curl.formFields.charset = options->charset;
  curl.SetUrl(false, putUrl, file->GetRedirectPort());
  curl.SetOrigin(options->origin);
  curl.SetReferer(options->referer);
  curl.SetUserAgent(options->userAgent);
  curl.receiveBufferSize = kTransferReceiveBufferSize;
  curl.AddNoProxyHosts(options->whiteList);
  curl.AddHeader(L"Accept", TRANSFER_ACCEPT_TYPES);
  curl.AddHeader(L"Cache-Control", L"no-cache");
  const std::wstring adapter = manager->GetAdapterAddress(sessionIndex);
  if (!adapter.empty()) curl_easy_setopt(curl.handle, CURLOPT_INTERFACE, WideToUtf8(adapter).c_str());
  curl.SetTimeout(0);
  curl.SetLowSpeedTimeout(options->GetLowSpeedTimeoutSecond());
  curl.SetMaxSendSpeed(options->GetSessionLimitRate());
  manager->GetJobLog().Debug([&] {
    return key + " StartOffset : " + std::to_string(start) + " EndOffset : " + std::to_string(end) +
           " transferBytes : " + std::to_string(sentBefore) + " - Upload\r\n";
  });

  CResponseData response(options->charset, options->isEncryptMetaData, options->fileKey, options->fileIv);
  curl.SetHeaderData(&response);
  curl.SetWriteCallback(&response, &WriteBodyToText);
  SliceEventArgs args(manager, httpClient, file, slice, item, noClientIO);
  curl.SetReadCallback(&args, &ReadSliceData);
  curl.AddFormFile(path, &args, toSend);
  // Announced even for no bytes, so the body is never sent chunked.
  curl_easy_setopt(curl.handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(toSend));

  if (!noClientIO) {
    std::wstring opened;
    if (item->GetFileHandle(opened) == -1) {
      FillFileAccessError(error, *manager, 20001, L"attachFileByPut IsOpen");
      error.SetUrl(loggedUrl);
      return false;
    }
    if (!file->IsCrypt() && !item->Seek(start + sentBefore, 0)) {
      fileFields(loggedUrl);
      FillFileAccessError(error, *manager, 20003, L"attachFileByPut Seek");
      return false;
    }
  }

  manager->GetJobLog().Basic([&] { return L"AttachFileByPut\t" + path + L"\tUpload Start\r\n"; });
  const int result = curl.SendRequest(options->isEncryptMetaData, options->fileKey, options->fileIv, nullptr, nullptr);
  if (args.dataStarted) manager->DecreaseActiveTransferCount();

  const bool stored = [&] {
    if (result != CURLE_OK) {
      if (manager->IsCancel() || manager->IsError()) return true;
      const std::wstring text = GetCurlErrorText(result);
      manager->GetJobLog().Basic(
          [&] { return loggedUrl + L"\t" + path + L"\t" + text + L"\tattachFileByPut Failed\r\n"; });
      fileFields(loggedUrl);
      error.SetTitle(manager->GetMessageText(L"ID_ERRTITLE_HTTP_CONNECT_DATA_FAIL"));
      error.SetDetail(text);
      if (args.readFailed) {
        FillSliceReadFailure(error, *manager);
      } else {
        error.SetType(L"Curl");
        error.SetCode(result);
        error.SetMessage(text);
        error.SetFlag1(true);
      }
      return false;
    }
    // A storage answer is never in the job's encrypted form; an error page
    // is kept as sent, less any signed URL it repeats.
    const std::wstring body =
        RedactSignedAnswerText(response.IsStatusOk() ? response.GetBody() : Utf8ToWide(response.bodyText));
    manager->WriteTransferLog(2, 7,
                              L"sendAttachFile\r\n\r\n" + RequestTextWithoutQuery(curl.GetRequestText()) + L"\r\n" +
                                  response.GetHeaderText() + body);
    // Redirects are not followed: a 3xx is a failure like any other.
    if (!response.IsStatusOk()) {
      fileFields(loggedUrl);
      error.SetType(L"AttachFile");
      error.SetTitle(manager->GetMessageText(L"ID_ERRTITLE_SEND_INFO_FAIL"));
      error.SetCode(response.GetStatusCode());
      error.SetMessage(body);
      error.SetDetail(body);
      return false;
    }
    if (file->IsUsePresignedUrl() && !SendAttachFileSliceCompleted(item, error)) return false;
    std::wstring etag = response.GetHeader(L"ETag");
    if (!etag.empty()) {
      boost::algorithm::erase_all(etag, L"\"");
      slice->SetETag(etag);
      file->AddPartETag(start, etag);
    }
    slice->SetTransferCompleted(true);
    slice->SetRequestTime(Now());
    item->CloseFile();
    manager->NotifySliceCompleted(file, slice);
    manager->NotifyUploadSliceCompleted(file, slice);
    return true;
  }();
  manager->NotifyFileStatus(file);
  manager->NotifySliceTransferred(file, slice);
  return stored;
}

bool CUploadTransferThread::SendAttachFileSliceCompleted(const boost::shared_ptr<CUploadTransferItem>& item,
                                                         TransferErrorInfo& error) {
  const std::string key = item->GetUniqueId();
  boost::shared_ptr<CUploadFileInfo> file;
  boost::shared_ptr<CFileSlice> slice;
  if (!FindItemSlice(*item, "SendAttachFileSliceCompleted", file, slice)) return false;
  const int64_t start = item->GetStartOffset();
  const int64_t end = item->GetEndOffset();
  const int64_t size = file->GetFileSize();
  const int64_t sliceLength = end - start + 1;
  const std::wstring path = file->GetFilePath();
  const std::wstring via = file->GetViaUrl();
  const std::wstring firstUrl = via.empty() ? file->GetUrl(sessionIndex) : via;
  const auto fileFields = [&](const std::wstring& url) {
    error.SetFileName(file->GetFileName());
    error.SetTextA(key);
    error.SetUrl(url);
    error.SetExtra(path);
    error.SetStep(L"attachFileSliceCompleted");
  };

  std::wstring crc32, md5, sha1;
  const bool integrity = !file->IsFolder() && size != 0 && !options->IsDisableClientIO() &&
                         !options->GetIntegritySlice().empty();
  if (integrity && !MakeSliceIntegrity(file, slice, start, sliceLength, crc32, md5, sha1)) {
    FillIntegrityDataError(error, *manager, kSliceCompletedCodeBase + 13);
    fileFields(firstUrl);
    return false;
  }

  bool jobEnding = false;
  TransferRequestPlan plan = MakeSlicePlan(L"attachFileSliceCompleted", firstUrl, *file, jobEnding);
  plan.transportFailureSubject = [&](const std::wstring& url) {
    return url + L"\t" + path + L"\tstartOffset: " + std::to_wstring(start) + L"\tendOffset: " + std::to_wstring(end);
  };
  // A redirect repeats the notice only: the PUT's bytes stay counted.
  plan.writeFields = [&](CVeloCURL& curl, const std::string& publicKey, bool credentials) {
    const auto add = [&](const wchar_t* field, const std::wstring& value) { curl.AddFormField(true, field, value); };
    add(L"_action", L"attachFileSliceCompleted");
    add(L"_velotra", L"MultiSessionUpload");
    curl.AddFormFieldA(L"_product", options->GetTransferName(), true);
    curl.AddFormFieldA(L"_transferId", options->GetTransferId(), true);
    add(L"_orig_filename", file->GetFileName());
    add(L"_new_filename", file->GetNewFileName());
    add(L"_clientpath", options->IsHideClientPath() ? std::wstring() : path);
    add(L"_serverpath", file->GetServerFilePath());
    add(L"_compressed", L"0");
    add(L"_filesize", std::to_wstring(size));
    add(L"_folder", file->GetFolderName());
    add(L"_rootPath", options->GetRootPath());
    add(L"_subdir", options->GetSubDir());
    // The cookie goes only where the job's cookie may go.
    if (credentials) curl.AddFormFieldA(L"_cookie", options->cookie, true);
    add(L"_start_offset", std::to_wstring(start));
    add(L"_end_offset", std::to_wstring(end));
    add(L"_encrypt", file->IsCrypt() ? L"1" : L"0");
    curl.AddFormFieldA(L"_fileId", key, true);
    add(L"_slice_transfer", file->IsUsePresignedUrl() ? L"1" : L"0");
    if (integrity) {
      add(L"_crc32", crc32);
      add(L"_md5", md5);
      add(L"_sha1", sha1);
    }
    curl.AddFormFields(options->GetPostDataMap(), true);
    curl.AddFormFields(file->GetPostData(), true);
    curl.AddFormFields(file->GetCustomValue(), true);
    if (!publicKey.empty()) curl.AddFormFieldA(L"_public", publicKey, true);
  };
  plan.prepare = [&](CVeloCURL& curl) {
    curl.SetLowSpeedTimeout(options->GetLowSpeedTimeoutSecond());
    curl.SetMaxSendSpeed(options->GetSessionLimitRate());
  };

  manager->GetJobLog().Basic([&] {
    return L"AttachFileSliceCompleted\t" + path + L"\t" + std::to_wstring(size) + L"\tstartOffset: " +
           std::to_wstring(start) + L"\tendOffset: " + std::to_wstring(end) + L"\tUpload Start\r\n";
  });
  CTransferRequest request(*manager, httpClient);
  TransferAnswer answer;
  if (!request.Send(plan, answer, error)) {
    if (jobEnding) return true;
    fileFields(answer.url.empty() ? firstUrl : answer.url);
    if (answer.transportResult != 0) {
      error.SetTitle(manager->GetMessageText(L"ID_ERRTITLE_HTTP_CONNECT_DATA_FAIL"));
      error.SetFlag1(true);
    }
    return false;
  }
  if (!answer.parsed || !answer.codeRead) {
    request.FillScriptError(plan, answer, error, L"AttachFile", kSliceCompletedCodeBase);
    fileFields(answer.url);
    return false;
  }
  if (answer.code != 0) {
    fileFields(std::wstring());
    error.SetType(L"AttachFile");
    error.SetTitle(manager->GetMessageText(L"ID_ERRTITLE_SERVER_SCRIPT_ERROR"));
    error.SetCode(CTransferRequest::AddCodeBase(kSliceCompletedCodeBase, answer.code));
    error.SetMessage(RedactAnswerText(answer.body));
    error.SetDetail(RedactAnswerText(answer.body));
    return false;
  }
  return true;
}
