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
#include "transfer/job/TransferManagerBaseThread.h"
#include "transfer/job/TransferRequest.h"
#include "transfer/model/EncryptFileInfo.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/TransferErrorInfo.h"
#include "transfer/model/UploadFileInfo.h"
#include "transfer/upload/AttachCompletedCount.h"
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

}  // namespace

bool CUploadScheduleThread::SendAttachFileCompleted(const boost::shared_ptr<CVeloCURL>& client,
                                                    const boost::shared_ptr<CUploadFileInfo>& file,
                                                    TransferErrorInfo& error, bool& retry) {
  const std::wstring path = file->GetFilePath();
  const int64_t size = file->GetFileSize();
  const std::wstring sizeText = std::to_wstring(size);
  const std::wstring via = file->GetViaUrl();
  const std::wstring firstUrl = via.empty() ? file->GetUrl(0) : via;
  const std::wstring tempName = Utf8ToWide(file->GetTempFileName());
  const std::wstring serverPath = file->GetServerFilePath();
  const auto* encrypted = file->IsCrypt() ? dynamic_cast<const CEncryptFileInfo*>(file.get()) : nullptr;

  const auto fileFields = [&](const std::wstring& url) {
    error.SetFileName(file->GetFileName());
    error.SetTextA(file->GetUniqueId());
    error.SetUrl(url);
    error.SetExtra(path);
    error.SetStep(L"attachFileCompleted");
  };

  // Whole-file integrity, computed before anything is sent.
  std::wstring crc32, md5, sha1;
  std::wstring kind = options->integrityFile;
  const bool integrity =
      !merged && !file->IsFolder() && !file->IsSkip() && !file->IsUsePresignedUrl() && !kind.empty();
  if (integrity) {
    boost::algorithm::to_lower(kind);
    const CFileChecksum checksum(path);
    if (kind == L"crc32") crc32 = checksum.GetCrc32(0, 0);
    if (kind == L"md5") md5 = checksum.GetMd5(0, 0);
    if (kind == L"sha1") sha1 = checksum.GetSha1(0, 0);
    if (crc32.empty() && md5.empty() && sha1.empty()) {
      FillIntegrityDataError(error, *manager, kCompletedCodeBase + 13);
      fileFields(firstUrl);
      return false;
    }
  }

  // The server's key, once it sent one (code 11): the file key and IV then
  // go along, wrapped with it.
  CryptoPP::RSA::PublicKey serverKey;
  bool haveServerKey = false;

  TransferRequestPlan plan;
  plan.action = L"attachFileCompleted";
  plan.logName = L"SendAttachFileCompleted";
  plan.url = firstUrl;
  plan.port = file->GetRedirectPort();
  plan.errorCategory = L"AttachFileCompleted";
  plan.logPath = path;
  plan.publicKeyAnswer = options->IsEncryptMetaData() && options->IsEncryptMetaDataV2();
  plan.transportFailureSubject = [&](const std::wstring& url) { return url + L"\t" + path; };
  // The encrypted file's key and IV, wrapped with the server's key once it
  // sent one, and the maps every close carries.
  const auto keyAndMaps = [&](CVeloCURL& curl) {
    if (encrypted) {
      curl.AddFormField(true, L"_encryptFileSize", std::to_wstring(encrypted->GetEncryptFileSize()));
      if (haveServerKey) {
        const std::string key = RsaEncryptFileKey(encrypted->GetKey(), serverKey, false);
        const std::string iv = RsaEncryptFileIv(encrypted->GetIv(), serverKey, false);
        curl.AddFormFieldA(L"_k", Base64Encode(key), true);
        curl.AddFormFieldA(L"_i", Base64Encode(iv), true);
      }
    }
    curl.AddFormFields(options->GetPostDataMap(), true);
    curl.AddFormFields(file->GetPostData(), true);
    curl.AddFormFields(file->GetCustomValue(), true);
  };
  // The fields every close starts with.
  const auto headFields = [&](CVeloCURL& curl) {
    const auto add = [&](const wchar_t* field, const std::wstring& value) { curl.AddFormField(true, field, value); };
    add(L"_action", L"attachFileCompleted");
    add(L"_velotra", L"MultiSessionUpload");
    curl.AddFormFieldA(L"_product", options->GetTransferName(), true);
    add(L"_filepath", serverPath);
    add(L"_unique_filename", tempName);
    add(L"_unique_filepath", UniqueServerFilePath(serverPath, tempName));
    add(L"_filesize", sizeText);
  };
  // The file's transfer, its parts and its slice size.
  const auto partFields = [&](CVeloCURL& curl) {
    const auto add = [&](const wchar_t* field, const std::wstring& value) { curl.AddFormField(true, field, value); };
    add(L"_slice_transfer", file->IsUsePresignedUrl() ? L"1" : L"0");
    curl.AddFormFieldA(L"_transferId", options->GetTransferId(), true);
    curl.AddFormFieldA(L"_fileId", file->GetUniqueId(), true);
    add(L"_duplicationFile", std::to_wstring(static_cast<int>(options->GetDuplicationFile())));
    if (!via.empty()) add(L"_destination", file->GetUrl(0));
    if (!file->GetUploadId().empty()) {
      add(L"_uploadId", file->GetUploadId());
      add(L"_partETags", file->GetPartETagsJson());
    }
    add(L"_sliceSize", std::to_wstring(file->GetSliceSize()));
  };
  // The merged stream's close: its own field order, with "_merge" twice.
  const auto mergedFields = [&](CVeloCURL& curl, const std::string& publicKey) {
    const auto add = [&](const wchar_t* field, const std::wstring& value) { curl.AddFormField(true, field, value); };
    headFields(curl);
    add(L"_integrity_crc32", L"");
    add(L"_integrity_md5", L"");
    add(L"_merge", L"1");
    add(L"_orig_filename", file->GetFileName());
    add(L"_new_filename", file->GetNewFileName());
    add(L"_folder", file->GetFolderName());
    add(L"_rootPath", options->GetRootPath());
    add(L"_subdir", options->GetSubDir());
    add(L"_encrypt", file->IsCrypt() ? L"1" : L"0");
    partFields(curl);
    if (options->IsDisableServerIO()) add(L"_disableIO", L"1");
    add(L"_merge", L"1");
    keyAndMaps(curl);
    if (!publicKey.empty()) curl.AddFormFieldA(L"_public", publicKey, true);
  };
  plan.writeFields = [&](CVeloCURL& curl, const std::string& publicKey, bool) {
    if (merged) {
      mergedFields(curl, publicKey);
      return;
    }
    const auto add = [&](const wchar_t* field, const std::wstring& value) { curl.AddFormField(true, field, value); };
    headFields(curl);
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
    add(L"_rootPath", options->GetRootPath());
    add(L"_subdir", options->GetSubDir());
    add(L"_isfolder", file->IsFolder() ? L"1" : L"0");
    add(L"_encrypt", file->IsCrypt() ? L"1" : L"0");
    add(L"_compress", file->IsCompress() ? L"1" : L"0");
    partFields(curl);
    add(L"_empty_folder", file->IsFolder() ? L"1" : L"0");
    if (options->IsDisableServerIO()) add(L"_disableIO", L"1");
    keyAndMaps(curl);
    if (integrity) {
      add(L"_check_integrity", L"1");
      add(L"_integrity_crc32", crc32);
      add(L"_integrity_md5", md5);
      add(L"_integrity_sha1", sha1);
    }
    if (!publicKey.empty()) curl.AddFormFieldA(L"_public", publicKey, true);
  };
  plan.prepare = [&](CVeloCURL& curl) {
    SetFileRequestTimeouts(
        curl, encrypted ? 0 : options->GetSocketTimeout(static_cast<uint64_t>(std::max<int64_t>(size, 0))));
  };

  CAttachCompletedCount* const waiting = dynamic_cast<CAttachCompletedCount*>(manager);
  for (;;) {
    Log(L"attachFileCompleted\t" + path + L"\t" + sizeText + L"\r\n");
    if (waiting) waiting->IncreaseAttachCompletedCount();
    if (manager->GetActiveTransferCount() <= 0) {
      if (manager->GetTransferredBytes() == manager->GetTotalBytes())
        manager->NotifyTransferPhase(5);
      else if (manager->GetSessionCount() == 1)
        manager->NotifyTransferPhase(3);
    }
    CTransferRequest request(*manager, client);
    TransferAnswer answer;
    const bool sent = request.Send(plan, answer, error);
    if (waiting) waiting->DecreaseAttachCompletedCount();
    if (!sent) {
      fileFields(answer.url.empty() ? firstUrl : answer.url);
      return false;
    }
    if (!answer.parsed || !answer.codeRead) {
      request.FillScriptError(plan, answer, error, L"AttachFileCompleted", kCompletedCodeBase);
      fileFields(answer.url);
      return false;
    }
    const int code = answer.code;
    if (code == 0) {
      const auto now = boost::posix_time::microsec_clock::universal_time();
      file->SetTotalTransferTime(now - file->GetStartTime());
      const AnswerTagMap& tags = answer.tags;
      if (tags.count(L"file_customvalue")) {
        try {
          file->SetCustomValue(GetAnswerTag(tags, L"file_customvalue"));
        } catch (...) {
          Log(L"attachFileCompleted\t" + path + L"\tfile_customvalue is not readable\r\n");
        }
      }
      if (tags.count(L"mrt_customvalue")) file->SetMrtInfo(GetAnswerTag(tags, L"mrt_customvalue"));
      file->SetTransferCompleted(true);
      manager->NotifyFileStatus(file);
      manager->MoveToCompletedFiles(Utf8ToWide(file->GetUniqueId()));
      manager->NotifyFileComplete(file);
      manager->PostTransferCompletedItem(true);
      return true;
    }

    // A refusal: the common fields first.
    error.SetUrl(answer.url);
    error.SetExtra(path);
    error.SetDetail(answer.body);
    error.SetStep(L"attachFileCompleted");
    const auto scriptRefusal = [&](const std::wstring& line) {
      Log(path + line);
      error.SetType(L"AttachFileCompleted");
      error.SetTitle(manager->GetMessageText(L"ID_ERRTITLE_SERVER_SCRIPT_ERROR"));
      error.SetCode(CTransferRequest::AddCodeBase(kCompletedCodeBase, code));
      error.SetMessage(answer.body);
      error.SetFlag1(false);
      return false;
    };
    if (code == 7) {
      Log(path + L"\tattachFileCompleted Failed (ViaDownload Wait)\r\n");
      retry = true;
      return false;
    }
    if (code == 11) {
      const std::wstring keyText = GetAnswerTag(answer.tags, L"encrypt_key");
      if (keyText.empty()) return scriptRefusal(L"\tattachFileCompleted Failed (Empty Key)\r\n");
      // One key per request: a server that asks again did not take the
      // key it gave, and asking on would never end.
      if (haveServerKey || !LoadServerKey(keyText, serverKey))
        return scriptRefusal(L"\tattachFileCompleted Failed (Key Error)\r\n");
      haveServerKey = true;
      continue;
    }
    if (CTransferRequest::IsCustomCode(code)) {
      request.FillCustomError(plan, answer, error);
      fileFields(answer.url);
      return false;
    }
    for (const CompletedRefusal& row : kCompletedRefusals) {
      if (row.code != code) continue;
      if (!row.title) return scriptRefusal(row.line);
      Log(path + row.line);
      error.SetType(L"AttachFileCompleted");
      error.SetTitle(row.title);
      error.SetMessage(row.title);
      error.SetCode(kCompletedCodeBase + code);
      return false;
    }
    error.SetType(L"AttachFileCompleted");
    error.SetTitle(manager->GetMessageText(L"ID_ERRTITLE_SERVER_SCRIPT_ERROR"));
    error.SetCode(CTransferRequest::AddCodeBase(kCompletedCodeBase, code));
    error.SetMessage(answer.body);
    return false;
  }
}

boost::shared_ptr<CUploadFileInfo> CUploadScheduleThread::FindCloseRecord(const std::string& key) const {
  return boost::dynamic_pointer_cast<CUploadFileInfo>(fileList->FindFileInfo(key));
}

void CUploadScheduleThread::AttachCompletedRequest(const boost::shared_ptr<CVeloCURL>& client,
                                                   const std::string& key) {
  manager->WriteTransferLogData(1, key + " - AttachFileCompleted Start\r\n", 1);
  const auto file = FindCloseRecord(key);
  if (!file) {
    manager->WriteTransferLogData(1, "AttachFileCompleted\t" + key + "\tErase FileInfo\r\n", 1);
    return;
  }
  TransferErrorInfo error(options->retryTransferCount, options->retryTransferDelay);
  bool retry = false;
  if (!SendAttachFileCompleted(client, file, error, retry)) {
    Log(file->GetFilePath() + L"\tSendAttachFileCompleted failed\r\n");
    if (manager->IsCancel()) return;
    if (retry) {
      // The server asked to wait (its relay still fetches the file).
      PushCloseAfterPause(key, error);
    } else if (!manager->IsError()) {
      // Every failure closes the file again; none starts it over, since the
      // server already holds its slices.
      ApplyErrorDecision(file, error, true);
      manager->NotifyFileStatus(file);
      manager->NotifyFileProgress(file);
      if (!file->IsTransferPass()) PushCloseAfterPause(key, error);
    }
  }
  Log(L"attachFileCompleted\t" + file->GetFilePath() + L"\t" + std::to_wstring(file->GetFileSize()) +
      L"\tEnd\r\n");
}

void CUploadScheduleThread::PushCloseAfterPause(const std::string& key, const TransferErrorInfo& error) {
  const auto ended = [this] { return manager->IsCancel() || manager->IsError(); };
  if (ended()) return;
  // Stop closes the queue and a job failure empties it: either ends the
  // pause at once.
  const int64_t seconds = std::max<int64_t>(error.retryDelay, 1);
  if (itemQueue.WaitClosedOrCleared(seconds * 1000) || ended()) return;
  PushNamedItem(key);
}

boost::shared_ptr<CUploadFileInfo> CUploadScheduleThread::TakeSkippedFile(const std::string& key) {
  manager->WriteTransferLogData(1, key + " - Skip Start\r\n", 1);
  const auto file = boost::dynamic_pointer_cast<CUploadFileInfo>(fileList->FindFileInfo(key));
  if (!file) {
    manager->WriteTransferLogData(1, "Skip\t" + key + "\tErase FileInfo\r\n", 1);
    return {};
  }
  const uint64_t size = static_cast<uint64_t>(std::max<int64_t>(file->GetFileSize(), 0));
  const uint64_t left = size - std::min(size, file->GetTransferBytes());
  manager->AddTransferredBytes(left);
  manager->AddCompletedBytes(left);
  return file;
}

void CUploadScheduleThread::SkipRequest(const boost::shared_ptr<CVeloCURL>& client, const std::string& key) {
  const auto file = TakeSkippedFile(key);
  if (!file) return;
  TransferErrorInfo error(options->retryTransferCount, options->retryTransferDelay);
  bool retry = false;
  if (!SendAttachFileCompleted(client, file, error, retry)) {
    Log(file->GetFilePath() + L"\tSkip failed\r\n");
    if (manager->IsCancel()) return;
    if (!manager->IsError()) {
      ApplyErrorDecision(file, error, false);
      manager->NotifyFileStatus(file);
      if (!file->IsTransferPass()) PushCloseAfterPause(key, error);
    }
  }
  Log(L"attachFileCompleted\t" + file->GetFilePath() + L"\t" + std::to_wstring(file->GetFileSize()) +
      L"\tEnd\r\n");
}
