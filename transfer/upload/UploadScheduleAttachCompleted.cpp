// attachFileCompleted: the schedule closes a file on the transfer server
// once all its slices are sent (or the file is skipped), and the worker
// steps that send it: the attach-completed and skip requests.
#include <algorithm>
#include <boost/algorithm/string/case_conv.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/pointer_cast.hpp>
#include <cryptopp/rsa.h>

#include "common/CryptoHelper.h"
#include "common/FileChecksum.h"
#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "request/VeloCURL.h"
#include "transfer/job/JobLog.h"
#include "transfer/job/TransferRequest.h"
#include "transfer/model/EncryptFileInfo.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/TransferErrorInfo.h"
#include "transfer/model/UploadFileInfo.h"
#include "transfer/upload/UploadJobContext.h"
#include "transfer/upload/UploadRequestParts.h"
#include "transfer/upload/UploadScheduleThread.h"

namespace {

// Server refusals and failures of attachFileCompleted carry this plus the
// server's code.
constexpr int32_t kCompletedCodeBase = 60000;

struct CompletedRefusal {
  int code;
  const wchar_t* line;   // after the file path
  const wchar_t* title;  // also the message; null: the script-error title and the body
};

const CompletedRefusal kCompletedRefusals[] = {
    {2, L"\tcheck file info fail\tattachFileCompleted Failed\r\n", L"check file info fail"},
    {3, L"\tcheck file integrity fail\tattachFileCompleted Failed\r\n", L"check file integrity fail"},
    {4, L"\tcheck decrypt file fail\tattachFileCompleted Failed\r\n", L"check decrypt file fail"},
    {5, L"\tcheck decompress file fail\tattachFileCompleted Failed\r\n", L"check decompress file fail"},
    {8, L"\tattachFileCompleted Failed (ViaDownload Error)\r\n", nullptr},
    {10, L"\tattachFileCompleted Failed (Not Found)\r\n", nullptr},
    {12, L"\tattachFileCompleted Failed (Create Key)\r\n", nullptr},
};

// A server key text as a usable public key; false when it is not one.
bool LoadServerKey(const std::wstring& text, CryptoPP::RSA::PublicKey& key) {
  try {
    key = LoadPublicKeyFromBase64(WideToUtf8(text));
  } catch (...) {
    return false;
  }
  return ValidateRsaKey(key);
}

// One attachFileCompleted of one file: its integrity value, its fields, and
// what its answer leaves on the file or in the error record. Lives on the
// worker's stack for one SendAttachFileCompleted; the plan it makes refers
// to it, so it outlives every send of that plan.
class CloseExchange : private ScheduleFileExchange {
 public:
  // What the schedule does after a refusal.
  enum class Refusal {
    kFailed,        // the record is filled
    kWait,          // the server asked to wait (its relay still fetches)
    kAgainWithKey,  // the server sent its key: ask again with the file's key
  };

  CloseExchange(const CPropertyDataBase& options, CJobContext& job, bool merged,
                const boost::shared_ptr<CUploadFileInfo>& file, TransferErrorInfo& error)
      : ScheduleFileExchange(options, job, merged, file, error),
        size(file->GetFileSize()),
        sizeText(std::to_wstring(size)),
        tempName(Utf8ToWide(file->GetTempFileName())),
        serverPath(file->GetServerFilePath()),
        encrypted(file->IsCrypt() ? dynamic_cast<const CEncryptFileInfo*>(file.get()) : nullptr) {}

  // Whole-file integrity, computed before anything is sent; false with the
  // record filled when a value was asked for and none could be made.
  bool MakeIntegrity();
  TransferRequestPlan MakePlan();
  // Before each send: the log line, the count of closes waiting, and the
  // page told the transfer phase when no slice is in flight.
  void BeginSend(CUploadJobContext& waiting) const;
  // The record's fields that name the file.
  void FileFields(const std::wstring& url) const;
  // The server took the file: its values kept, the file completed and
  // counted.
  void KeepClosedFile(const TransferAnswer& answer) const;
  Refusal JudgeRefusal(CTransferRequest& request, const TransferRequestPlan& plan, const TransferAnswer& answer);

  const std::wstring& FirstUrl() const { return firstUrl; }

 private:
  void LogAboutFile(const std::wstring& line) const {
    job.GetJobLog().Basic([&] { return path + line; });
  }
  // The fields every close starts with.
  void WriteHeadFields(CVeloCURL& curl) const;
  // The file's transfer, its parts and its slice size.
  void WritePartFields(CVeloCURL& curl) const;
  // The encrypted file's key and IV, wrapped with the server's key once it
  // sent one, and the maps every close carries.
  void WriteKeyAndMaps(CVeloCURL& curl) const;
  void WritePlainFields(CVeloCURL& curl, const std::string& publicKey) const;
  // The merged stream's close: its own field order, with "_merge" twice.
  void WriteMergedFields(CVeloCURL& curl, const std::string& publicKey) const;
  // A refusal the server explains only by its code: the script-error
  // record.
  Refusal FillScriptRefusal(int code, const std::wstring& body, const std::wstring& line) const;

  const int64_t size;
  const std::wstring sizeText, tempName, serverPath;
  const CEncryptFileInfo* const encrypted;
  bool integrity = false;
  std::wstring crc32, md5, sha1;
  // The server's key, once it sent one (code 11).
  CryptoPP::RSA::PublicKey serverKey;
  bool haveServerKey = false;
};

void CloseExchange::FileFields(const std::wstring& url) const {
  error.SetFileName(file->GetFileName());
  error.SetTextA(file->GetUniqueId());
  error.SetUrl(url);
  error.SetExtra(path);
  error.SetStep(L"attachFileCompleted");
}

bool CloseExchange::MakeIntegrity() {
  std::wstring kind = options.integrityFile;
  integrity = !merged && !file->IsFolder() && !file->IsSkip() && !file->IsUsePresignedUrl() && !kind.empty();
  if (!integrity) return true;
  boost::algorithm::to_lower(kind);
  const CFileChecksum checksum(path, file->GetSourceAccount());
  if (kind == L"crc32") crc32 = checksum.GetCrc32(0, 0);
  if (kind == L"md5") md5 = checksum.GetMd5(0, 0);
  if (kind == L"sha1") sha1 = checksum.GetSha1(0, 0);
  if (!crc32.empty() || !md5.empty() || !sha1.empty()) return true;
  FillIntegrityDataError(error, job, kCompletedCodeBase + 13);
  FileFields(firstUrl);
  return false;
}

TransferRequestPlan CloseExchange::MakePlan() {
  TransferRequestPlan plan;
  plan.action = L"attachFileCompleted";
  plan.logName = L"SendAttachFileCompleted";
  plan.url = firstUrl;
  plan.port = file->GetRedirectPort();
  plan.errorCategory = L"AttachFileCompleted";
  plan.logPath = path;
  plan.publicKeyAnswer = options.IsEncryptMetaData() && options.IsEncryptMetaDataV2();
  plan.transportFailureSubject = [this](const std::wstring& url) { return url + L"\t" + path; };
  plan.writeFields = [this](CVeloCURL& curl, const std::string& publicKey, bool) {
    if (merged)
      WriteMergedFields(curl, publicKey);
    else
      WritePlainFields(curl, publicKey);
  };
  plan.prepare = [this](CVeloCURL& curl) {
    SetFileRequestTimeouts(curl,
                           encrypted ? 0 : options.GetSocketTimeout(static_cast<uint64_t>(std::max<int64_t>(size, 0))));
  };
  return plan;
}

void CloseExchange::WriteKeyAndMaps(CVeloCURL& curl) const {
  if (encrypted) {
    curl.AddFormField(true, L"_encryptFileSize", std::to_wstring(encrypted->GetEncryptFileSize()));
    if (haveServerKey) {
      const std::string key = RsaEncryptFileKey(encrypted->GetKey(), serverKey, false);
      const std::string iv = RsaEncryptFileIv(encrypted->GetIv(), serverKey, false);
      curl.AddFormFieldA(L"_k", Base64Encode(key), true);
      curl.AddFormFieldA(L"_i", Base64Encode(iv), true);
    }
  }
  curl.AddFormFields(options.GetPostDataMap(), true);
  curl.AddFormFields(file->GetPostData(), true);
  curl.AddFormFields(file->GetCustomValue(), true);
}

void CloseExchange::WriteHeadFields(CVeloCURL& curl) const {
  const auto add = [&](const wchar_t* field, const std::wstring& value) { curl.AddFormField(true, field, value); };
  add(L"_action", L"attachFileCompleted");
  add(L"_velotra", L"MultiSessionUpload");
  curl.AddFormFieldA(L"_product", options.GetTransferName(), true);
  add(L"_filepath", serverPath);
  add(L"_unique_filename", tempName);
  add(L"_unique_filepath", UniqueServerFilePath(serverPath, tempName));
  add(L"_filesize", sizeText);
}

void CloseExchange::WritePartFields(CVeloCURL& curl) const {
  const auto add = [&](const wchar_t* field, const std::wstring& value) { curl.AddFormField(true, field, value); };
  add(L"_slice_transfer", file->IsUsePresignedUrl() ? L"1" : L"0");
  curl.AddFormFieldA(L"_transferId", options.GetTransferId(), true);
  curl.AddFormFieldA(L"_fileId", file->GetUniqueId(), true);
  add(L"_duplicationFile", std::to_wstring(static_cast<int>(options.GetDuplicationFile())));
  if (!via.empty()) add(L"_destination", file->GetUrl(0));
  if (!file->GetUploadId().empty()) {
    add(L"_uploadId", file->GetUploadId());
    add(L"_partETags", file->GetPartETagsJson());
  }
  add(L"_sliceSize", std::to_wstring(file->GetSliceSize()));
}

void CloseExchange::WriteMergedFields(CVeloCURL& curl, const std::string& publicKey) const {
  const auto add = [&](const wchar_t* field, const std::wstring& value) { curl.AddFormField(true, field, value); };
  WriteHeadFields(curl);
  add(L"_integrity_crc32", L"");
  add(L"_integrity_md5", L"");
  add(L"_merge", L"1");
  add(L"_orig_filename", file->GetFileName());
  add(L"_new_filename", file->GetNewFileName());
  add(L"_folder", file->GetFolderName());
  add(L"_rootPath", options.GetRootPath());
  add(L"_subdir", options.GetSubDir());
  add(L"_encrypt", file->IsCrypt() ? L"1" : L"0");
  WritePartFields(curl);
  if (options.IsDisableServerIO()) add(L"_disableIO", L"1");
  add(L"_merge", L"1");
  WriteKeyAndMaps(curl);
  if (!publicKey.empty()) curl.AddFormFieldA(L"_public", publicKey, true);
}

void CloseExchange::WritePlainFields(CVeloCURL& curl, const std::string& publicKey) const {
  const auto add = [&](const wchar_t* field, const std::wstring& value) { curl.AddFormField(true, field, value); };
  WriteHeadFields(curl);
  add(L"_compressed", L"0");
  add(L"_compressedSizeOffset", L"0");
  add(L"_compress_crc32", L"0");
  add(L"_compressed_size", L"0");
  add(L"_uncompressed_size", L"0");
  add(L"_check_integrity", L"0");
  add(L"_integrity_crc32", L"");
  add(L"_integrity_md5", L"");
  add(L"_merging", L"0");
  add(L"_orig_filename", file->GetFileName());
  add(L"_new_filename", file->GetNewFileName());
  add(L"_compress_upload_type", L"0");
  add(L"_folder", file->GetFolderName());
  add(L"_rootPath", options.GetRootPath());
  add(L"_subdir", options.GetSubDir());
  add(L"_isfolder", file->IsFolder() ? L"1" : L"0");
  add(L"_encrypt", file->IsCrypt() ? L"1" : L"0");
  add(L"_compress", file->IsCompress() ? L"1" : L"0");
  WritePartFields(curl);
  add(L"_empty_folder", file->IsFolder() ? L"1" : L"0");
  if (options.IsDisableServerIO()) add(L"_disableIO", L"1");
  WriteKeyAndMaps(curl);
  if (integrity) {
    add(L"_check_integrity", L"1");
    add(L"_integrity_crc32", crc32);
    add(L"_integrity_md5", md5);
    add(L"_integrity_sha1", sha1);
  }
  if (!publicKey.empty()) curl.AddFormFieldA(L"_public", publicKey, true);
}

void CloseExchange::BeginSend(CUploadJobContext& waiting) const {
  job.GetJobLog().Basic([&] { return L"attachFileCompleted\t" + path + L"\t" + sizeText + L"\r\n"; });
  waiting.IncreaseAttachCompletedCount();
  if (job.GetActiveTransferCount() > 0) return;
  if (job.GetTransferredBytes() == job.GetTotalBytes())
    job.NotifyTransferPhase(5);
  else if (job.GetSessionCount() == 1)
    job.NotifyTransferPhase(3);
}

void CloseExchange::KeepClosedFile(const TransferAnswer& answer) const {
  const auto now = boost::posix_time::microsec_clock::universal_time();
  file->SetTotalTransferTime(now - file->GetStartTime());
  const AnswerTagMap& tags = answer.tags;
  if (tags.count(L"file_customvalue")) {
    try {
      file->SetCustomValue(GetAnswerTag(tags, L"file_customvalue"));
    } catch (...) {
      job.GetJobLog().Basic(
          [&] { return L"attachFileCompleted\t" + path + L"\tfile_customvalue is not readable\r\n"; });
    }
  }
  if (tags.count(L"mrt_customvalue")) file->SetMrtInfo(GetAnswerTag(tags, L"mrt_customvalue"));
  file->SetTransferCompleted(true);
  job.NotifyFileStatus(file);
  job.MoveToCompletedFiles(Utf8ToWide(file->GetUniqueId()));
  job.NotifyFileComplete(file);
  job.PostTransferCompletedItem(true);
}

CloseExchange::Refusal CloseExchange::FillScriptRefusal(int code, const std::wstring& body,
                                                        const std::wstring& line) const {
  LogAboutFile(line);
  error.SetType(L"AttachFileCompleted");
  error.SetTitle(job.GetMessageText(L"ID_ERRTITLE_SERVER_SCRIPT_ERROR"));
  error.SetCode(CTransferRequest::AddCodeBase(kCompletedCodeBase, code));
  error.SetMessage(body);
  error.SetFlag1(false);
  return Refusal::kFailed;
}

CloseExchange::Refusal CloseExchange::JudgeRefusal(CTransferRequest& request, const TransferRequestPlan& plan,
                                                   const TransferAnswer& answer) {
  const int code = answer.code;
  // The common fields first.
  error.SetUrl(answer.url);
  error.SetExtra(path);
  error.SetDetail(answer.Body());
  error.SetStep(L"attachFileCompleted");
  if (code == 7) {
    LogAboutFile(L"\tattachFileCompleted Failed (ViaDownload Wait)\r\n");
    return Refusal::kWait;
  }
  if (code == 11) {
    const std::wstring keyText = GetAnswerTag(answer.tags, L"encrypt_key");
    if (keyText.empty()) return FillScriptRefusal(code, answer.Body(), L"\tattachFileCompleted Failed (Empty Key)\r\n");
    // One key per request: a server that asks again did not take the key
    // it gave, and asking on would never end.
    if (haveServerKey || !LoadServerKey(keyText, serverKey))
      return FillScriptRefusal(code, answer.Body(), L"\tattachFileCompleted Failed (Key Error)\r\n");
    haveServerKey = true;
    return Refusal::kAgainWithKey;
  }
  if (CTransferRequest::IsCustomCode(code)) {
    request.FillCustomError(plan, answer, error);
    FileFields(answer.url);
    return Refusal::kFailed;
  }
  for (const CompletedRefusal& row : kCompletedRefusals) {
    if (row.code != code) continue;
    if (!row.title) return FillScriptRefusal(code, answer.Body(), row.line);
    LogAboutFile(row.line);
    error.SetType(L"AttachFileCompleted");
    error.SetTitle(row.title);
    error.SetMessage(row.title);
    error.SetCode(kCompletedCodeBase + code);
    return Refusal::kFailed;
  }
  error.SetType(L"AttachFileCompleted");
  error.SetTitle(job.GetMessageText(L"ID_ERRTITLE_SERVER_SCRIPT_ERROR"));
  error.SetCode(CTransferRequest::AddCodeBase(kCompletedCodeBase, code));
  error.SetMessage(answer.Body());
  return Refusal::kFailed;
}

}  // namespace

bool CUploadScheduleThread::SendAttachFileCompleted(const boost::shared_ptr<CVeloCURL>& client,
                                                    const boost::shared_ptr<CUploadFileInfo>& file,
                                                    TransferErrorInfo& error, bool& retry) {
  CloseExchange close(*options, *job, merged, file, error);
  if (!close.MakeIntegrity()) return false;
  const TransferRequestPlan plan = close.MakePlan();
  for (;;) {
    close.BeginSend(*pipelineJob);
    CTransferRequest request(*job, client);
    TransferAnswer answer;
    const bool sent = request.Send(plan, answer, error);
    pipelineJob->DecreaseAttachCompletedCount();
    if (!sent) {
      close.FileFields(answer.url.empty() ? close.FirstUrl() : answer.url);
      return false;
    }
    if (!answer.parsed || !answer.codeRead) {
      request.FillScriptError(plan, answer, error, L"AttachFileCompleted", kCompletedCodeBase);
      close.FileFields(answer.url);
      return false;
    }
    if (answer.code == 0) {
      close.KeepClosedFile(answer);
      return true;
    }
    switch (close.JudgeRefusal(request, plan, answer)) {
      case CloseExchange::Refusal::kAgainWithKey:
        continue;
      case CloseExchange::Refusal::kWait:
        retry = true;
        return false;
      case CloseExchange::Refusal::kFailed:
        return false;
    }
  }
}

boost::shared_ptr<CUploadFileInfo> CUploadScheduleThread::FindCloseRecord(const std::string& key) const {
  return boost::dynamic_pointer_cast<CUploadFileInfo>(fileList->FindFileInfo(key));
}

void CUploadScheduleThread::AttachCompletedRequest(const boost::shared_ptr<CVeloCURL>& client,
                                                   const std::string& key) {
  JobLog().Basic([&] { return key + " - AttachFileCompleted Start\r\n"; });
  const auto file = FindCloseRecord(key);
  if (!file) {
    JobLog().Basic([&] { return "AttachFileCompleted\t" + key + "\tErase FileInfo\r\n"; });
    return;
  }
  TransferErrorInfo error(options->retryTransferCount, options->retryTransferDelay);
  bool retry = false;
  if (!SendAttachFileCompleted(client, file, error, retry)) {
    JobLog().Basic([&] { return file->GetFilePath() + L"\tSendAttachFileCompleted failed\r\n"; });
    if (job->IsCancel()) return;
    if (retry) {
      // The server asked to wait (its relay still fetches the file).
      PushCloseAfterPause(key, error);
    } else if (!job->IsError()) {
      // Every failure closes the file again; none starts it over, since the
      // server already holds its slices.
      ApplyErrorDecision(file, error, true);
      job->NotifyFileStatus(file);
      job->NotifyFileProgress(file);
      if (!file->IsTransferPass()) PushCloseAfterPause(key, error);
    }
  }
  JobLog().Basic([&] {
    return L"attachFileCompleted\t" + file->GetFilePath() + L"\t" + std::to_wstring(file->GetFileSize()) + L"\tEnd\r\n";
  });
}

void CUploadScheduleThread::PushCloseAfterPause(const std::string& key, const TransferErrorInfo& error) {
  if (PauseForRetry(error)) PushNamedItem(key);
}

bool CUploadScheduleThread::PauseForRetry(const TransferErrorInfo& error) {
  const auto ended = [this] { return job->IsCancel() || job->IsError(); };
  if (ended()) return false;
  // Stop closes the queue and a job failure empties it: either ends the
  // pause at once.
  const int64_t seconds = std::max<int64_t>(error.retryDelay, 1);
  return !itemQueue.WaitClosedOrCleared(seconds * 1000) && !ended();
}

boost::shared_ptr<CUploadFileInfo> CUploadScheduleThread::TakeSkippedFile(const std::string& key) {
  JobLog().Basic([&] { return key + " - Skip Start\r\n"; });
  const auto file = boost::dynamic_pointer_cast<CUploadFileInfo>(fileList->FindFileInfo(key));
  if (!file) {
    JobLog().Basic([&] { return "Skip\t" + key + "\tErase FileInfo\r\n"; });
    return {};
  }
  const uint64_t size = static_cast<uint64_t>(std::max<int64_t>(file->GetFileSize(), 0));
  const uint64_t left = size - std::min(size, file->GetTransferBytes());
  job->AddTransferredBytes(left);
  job->AddCompletedBytes(left);
  return file;
}

void CUploadScheduleThread::SkipRequest(const boost::shared_ptr<CVeloCURL>& client, const std::string& key) {
  const auto file = TakeSkippedFile(key);
  if (!file) return;
  TransferErrorInfo error(options->retryTransferCount, options->retryTransferDelay);
  bool retry = false;
  if (!SendAttachFileCompleted(client, file, error, retry)) {
    JobLog().Basic([&] { return file->GetFilePath() + L"\tSkip failed\r\n"; });
    if (job->IsCancel()) return;
    if (!job->IsError()) {
      ApplyErrorDecision(file, error, false);
      job->NotifyFileStatus(file);
      if (!file->IsTransferPass()) PushCloseAfterPause(key, error);
    }
  }
  JobLog().Basic([&] {
    return L"attachFileCompleted\t" + file->GetFilePath() + L"\t" + std::to_wstring(file->GetFileSize()) + L"\tEnd\r\n";
  });
}
