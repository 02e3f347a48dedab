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
#include "ecm/KarmoECMUploadManagerThread.h"
#include "request/VeloCURL.h"
#include "transfer/job/TransferManagerBaseThread.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/FileSlice.h"
#include "transfer/model/TransferErrorInfo.h"
#include "transfer/model/TransferItem.h"
#include "transfer/model/UploadFileInfo.h"
#include "transfer/upload/SliceEventArgs.h"
#include "transfer/upload/UploadRequestParts.h"

namespace {

boost::posix_time::ptime Now() { return boost::posix_time::microsec_clock::universal_time(); }

// What the document answer says: taken, refused (20007) or no JSON (50000).
enum class Verdict { kTaken, kRefused, kScript };

// The ECM settings a send reads, copied once per item.
struct DocumentSettings {
  std::string user;
  std::wstring regfolUrl, docTitle;
  bool isMulti = false, isAvailableZipUpload = false;
};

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
  if (WJsonValueToWString(WJsonMember(answer, L"status"), L"") != L"SUCCESS") return Verdict::kRefused;
  const WJsonValue& document = WJsonMember(WJsonMember(answer, L"data"), L"document");
  if (!document.IsArray()) return Verdict::kTaken;
  if (document.Empty()) return Verdict::kRefused;
  return WJsonValueToString(WJsonMember(document[0], L"docId"), "").empty() ? Verdict::kRefused : Verdict::kTaken;
}

}  // namespace

CKarmoECMUploadTransferThread::CKarmoECMUploadTransferThread(int32_t sessionIndex,
                                                             CTransferManagerBaseThread* manager,
                                                             boost::shared_ptr<CPropertyDataBase> options,
                                                             boost::shared_ptr<CFileInfoList> fileList,
                                                             CTransferItemQueue* workQueue)
    : CUploadTransferThread(sessionIndex, manager, std::move(options), std::move(fileList), workQueue, false) {
  StartThread();
}

CKarmoECMUploadTransferThread::~CKarmoECMUploadTransferThread() { Join(); }

bool CKarmoECMUploadTransferThread::SendAttachFile(const boost::shared_ptr<CUploadTransferItem>& item,
                                                   TransferErrorInfo& error) {
  const std::string key = item->GetUniqueId();
  const auto file = boost::dynamic_pointer_cast<CUploadFileInfo>(fileList->FindFileInfo(key));
  const boost::shared_ptr<CFileSlice> slice = file ? file->FindFileSlice(item->GetStartOffset()) : nullptr;
  if (!file || !slice) {
    manager->GetJobLog().Debug(
        [&] { return "SendAttachFile\t" + key + (file ? "\tErase FileSlice\r\n" : "\tErase FileInfo\r\n"); });
    return false;
  }
  if (!file->IsTransferStart()) {
    file->SetTransferStart(true);
    file->SetTransferStartTime(Now());
  }
  const DocumentSettings settings = ReadSettings(*options);
  const int64_t start = item->GetStartOffset();
  const int64_t end = item->GetEndOffset();
  const int64_t size = file->GetFileSize();
  const std::wstring path = file->GetFilePath();
  const bool folder = file->IsFolder();
  const bool noClientIO = options->IsDisableClientIO();
  const std::wstring via = file->GetViaUrl();
  const std::wstring url = folder ? settings.regfolUrl : (via.empty() ? file->GetUrl(sessionIndex) : via);
  const int64_t sentBefore = slice->GetTotalTransferBytes();

  // The record's fields that name the file; every row but "not open" also
  // names it by name and key.
  const auto fileFields = [&](const std::wstring& requestUrl, bool named) {
    error.SetUrl(requestUrl);
    error.SetExtra(path);
    if (!named) return;
    error.SetFileName(file->GetFileName());
    error.SetTextA(key);
    error.SetStep(L"attachFile");
  };
  const auto finish = [&](bool result) {
    manager->NotifyFileStatus(file);
    manager->NotifySliceTransferred(file, slice);
    return result;
  };

  // The document's folder on the server, in slash form.
  std::wstring rootPath = options->GetRootPath();
  if (!rootPath.empty() && rootPath.back() == L'/') rootPath.pop_back();
  std::wstring serverFolder = JoinServerPath(JoinServerPath(rootPath, options->GetSubDir()), file->GetFolderName());
  ToSlashPathW(serverFolder);

  // The local file must be open and stand where the attempt's bytes begin.
  if (!folder && !noClientIO) {
    std::wstring opened;
    if (item->GetFileHandle(opened) == -1) {
      FillFileAccessError(error, *manager, 20001, L"attachFile IsOpen");
      fileFields(url, false);
      return finish(false);
    }
    if (!file->IsCrypt() && !item->Seek(start + sentBefore, 0)) {
      FillFileAccessError(error, *manager, 20003, L"attachFile Seek");
      fileFields(url, true);
      error.SetStep(L"attachFile Seek");
      return finish(false);
    }
  }

  // One argument record per attempt: a followed redirect takes the bytes
  // the last one counted back from the slice, the file and the job, and
  // reads the file again from where the item began.
  std::unique_ptr<SliceEventArgs> args;
  const auto endAttempt = [&] {
    if (args && args->dataStarted) manager->DecreaseActiveTransferCount();
  };
  EcmExchange exchange;
  exchange.name = L"attachFile";
  exchange.logTitle = L"sendAttachFile";
  exchange.subject = url + L"\t" + path + L"\tstartOffset: " + std::to_wstring(start) + L"\tendOffset: " +
                     std::to_wstring(end);
  exchange.url = url;
  exchange.client = httpClient;
  exchange.localInterface = manager->GetAdapterAddress(sessionIndex);
  exchange.stopped = [this] { return IsStop(); };
  exchange.beforeRedirect = [&] {
    endAttempt();
    const int64_t counted = slice->GetTransferBytes();
    if (counted > 0) {
      slice->SubtractTotalTransferBytes(counted);
      file->SubtractTransferBytes(static_cast<uint64_t>(counted));
      manager->SubtractTransferredBytes(static_cast<uint64_t>(counted));
    }
    slice->SetTransferBytes(0);
    args.reset();
    if (!folder && !noClientIO && !file->IsCrypt()) item->Seek(start + slice->GetTotalTransferBytes(), 0);
  };
  exchange.writeFields = [&](CVeloCURL& client, const std::wstring& attemptUrl) {
    const int64_t sent = slice->GetTotalTransferBytes();
    manager->GetJobLog().Debug([&] {
      return key + " StartOffset : " + std::to_string(start) + " EndOffset : " + std::to_string(end) +
             " transferBytes : " + std::to_string(sent) + " - Upload\r\n";
    });
    const int64_t length = std::max<int64_t>((size == 0 ? 0 : end - start + 1) - sent, 0);
    client.AddFormFields(options->GetPostDataMap(), true);
    client.AddFormFields(file->GetPostData(), true);
    if (folder) {
      std::wstring folderPath = JoinServerPath(serverFolder, file->GetFileName());
      ToSlashPathW(folderPath);
      client.AddFormFieldA(L"user", settings.user, true);
      client.AddFormFieldA(L"userId", settings.user, true);
      client.AddFormField(true, L"path", folderPath);
      client.AddFormField(true, L"url", attemptUrl);
      return;
    }
    client.AddFormFieldA(L"user", settings.user, true);
    client.AddFormField(true, L"path", serverFolder);
    if (!settings.docTitle.empty()) client.AddFormField(true, L"docTitle", settings.docTitle);
    client.AddFormFieldA(L"isMulti", settings.isMulti ? "true" : "false", true);
    client.AddFormFieldA(L"isAvailableZipUpload", settings.isAvailableZipUpload ? "true" : "false", true);
    args = std::make_unique<SliceEventArgs>(manager, httpClient, file, slice, item, noClientIO);
    client.SetReadCallback(args.get(), &ReadSliceData);
    client.formFields.AppendFormField("file", file->GetNewFileName(), args.get(), length);
    // A 0-byte document is an empty part, not a missing one.
    client.formFields.fields.back().sendWhenEmpty = true;
  };

  manager->GetJobLog().Basic([&] {
    return L"AttachFile\t" + path + L"\t" + std::to_wstring(size) + L"\tstartOffset: " + std::to_wstring(start) +
           L"\tendOffset: " + std::to_wstring(end) + L"\tUpload Start\r\n";
  });
  EcmAnswer answer;
  const EcmResult result = SendEcmRequest(*manager, exchange, answer);
  endAttempt();
  const std::wstring answeredUrl = answer.url.empty() ? url : answer.url;

  if (result == EcmResult::kJobEnding) return finish(true);
  if (result == EcmResult::kFailed) {
    fileFields(answeredUrl, true);
    error.SetTitle(manager->GetMessageText(answer.status != 0 ? L"ID_ERRTITLE_SEND_INFO_FAIL"
                                                              : L"ID_ERRTITLE_HTTP_CONNECT_DATA_FAIL"));
    if (answer.status != 0) {
      // An answer that is not 2xx and no redirect followed.
      error.SetType(L"AttachFile");
      error.SetCode(answer.status);
      error.SetMessage(answer.body);
      error.SetDetail(answer.body);
      return finish(false);
    }
    const std::wstring text = GetCurlErrorText(answer.transportResult);
    if (args && args->readFailed) {
      FillSliceReadFailure(error, *manager);
    } else {
      error.SetType(L"Curl");
      error.SetCode(answer.transportResult);
      error.SetMessage(text);
      error.SetFlag1(true);
    }
    error.SetDetail(text);
    return finish(false);
  }

  WJsonDocument document;
  document.Parse(answer.body.c_str());
  Verdict verdict = Verdict::kScript;
  if (!document.HasParseError() && document.IsObject()) {
    verdict = JudgeDocument(document);
    if (verdict == Verdict::kTaken && folder) {
      const std::string folderId =
          WJsonValueToString(WJsonMember(WJsonMember(document, L"data"), L"folderId"), "");
      auto* const ecm = dynamic_cast<CKarmoECMUploadManagerThread*>(manager);
      if (folderId.empty() || !ecm || !ecm->GetAuthSetting("C", folderId)) verdict = Verdict::kRefused;
    }
  }
  switch (verdict) {
    case Verdict::kTaken:
      slice->SetRequestTime(Now());
      slice->SetTransferCompleted(true);
      item->CloseFile();
      manager->NotifySliceCompleted(file, slice);
      manager->NotifyUploadSliceCompleted(file, slice);
      return finish(true);
    case Verdict::kScript:
      fileFields(answeredUrl, true);
      error.SetType(L"AttachFile");
      error.SetTitle(manager->GetMessageText(L"ID_ERRTITLE_SERVER_SCRIPT_ERROR"));
      error.SetCode(50000);
      error.SetMessage(answer.body);
      error.SetDetail(answer.body);
      return finish(false);
    case Verdict::kRefused:
      break;
  }
  fileFields(answeredUrl, true);
  const std::wstring refused = manager->GetMessageText(L"ID_ERRTITLE_NOT_PATH_UPLOAD_ERROR");
  error.SetType(L"FileAccess");
  error.SetTitle(refused);
  error.SetCode(20007);
  error.SetMessage(refused);
  error.SetDetail(answer.body);
  return finish(false);
}
