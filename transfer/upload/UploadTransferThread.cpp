#include "transfer/upload/UploadTransferThread.h"

#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <cwctype>
#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/erase.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/pointer_cast.hpp>
#include <boost/thread/thread.hpp>
#include <memory>

#include "common/FileChecksum.h"
#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "request/Redaction.h"
#include "request/VeloCURL.h"
#include "transfer/job/ScheduleBaseThread.h"
#include "transfer/job/TransferManagerBaseThread.h"
#include "transfer/job/TransferRequest.h"
#include "transfer/model/EncryptFileInfo.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/FileSlice.h"
#include "transfer/model/MergeFileSlice.h"
#include "transfer/model/TransferErrorInfo.h"
#include "transfer/model/TransferItem.h"
#include "transfer/model/UploadFileInfo.h"
#include "transfer/upload/AttachCompletedCount.h"
#include "transfer/upload/MergeFileInfoSource.h"
#include "transfer/upload/MergeUploadTransferThread.h"
#include "transfer/model/MergeUploadFileInfo.h"
#include "transfer/upload/SliceEventArgs.h"
#include "transfer/upload/UploadRequestParts.h"
#include "transfer/upload/UploadSliceOutcome.h"

namespace {

// Server refusals of attachFile carry this plus the server's code.
constexpr int32_t kAttachCodeBase = 50000;
// The server asks to be asked again later (code 9): the session waits this
// long before it reports the refusal.
constexpr int kServerBusyMilliseconds = 1000;

boost::posix_time::ptime Now() { return boost::posix_time::microsec_clock::universal_time(); }

}  // namespace

CUploadTransferThread::CUploadTransferThread(int32_t sessionIndex, CTransferManagerBaseThread* manager,
                                             boost::shared_ptr<CPropertyDataBase> options,
                                             boost::shared_ptr<CFileInfoList> fileList,
                                             CTransferItemQueue* workQueue)
    : CTransferBaseThread(sessionIndex, manager, std::move(options), std::move(fileList), workQueue) {
  StartThread();
}

CUploadTransferThread::CUploadTransferThread(int32_t sessionIndex, CTransferManagerBaseThread* manager,
                                             boost::shared_ptr<CPropertyDataBase> options,
                                             boost::shared_ptr<CFileInfoList> fileList,
                                             CTransferItemQueue* workQueue, bool merged)
    : CTransferBaseThread(sessionIndex, manager, std::move(options), std::move(fileList), workQueue),
      merged(merged) {}

CUploadTransferThread::~CUploadTransferThread() { Join(); }

boost::shared_ptr<CUploadFileInfo> CUploadTransferThread::ItemFile(const std::string& key) const {
  if (merged) {
    const auto* source = dynamic_cast<const CMergeFileInfoSource*>(manager);
    return source ? source->GetMergeFileInfo() : nullptr;
  }
  return boost::dynamic_pointer_cast<CUploadFileInfo>(fileList->FindFileInfo(key));
}

void CUploadTransferThread::CompleteMergedSources(const boost::shared_ptr<CFileSlice>& slice) {
  const auto mergeSlice = boost::dynamic_pointer_cast<CMergeFileSlice>(slice);
  if (!mergeSlice) return;
  for (const auto& [offset, group] : mergeSlice->GetSubMergeFileSlices()) {
    for (const auto& piece : group) {
      const auto source = boost::dynamic_pointer_cast<CTransferFileInfo>(fileList->FindFileInfo(piece->GetUniqueId()));
      if (!source) {
        // The source record left the list (finished or dropped): its piece
        // went anyway, nothing is left to complete.
        manager->WriteTransferLogData(4, "CompleteMergedSources\t" + piece->GetUniqueId() + "\tErase FileInfo\r\n", 1);
        continue;
      }
      const boost::shared_ptr<CFileSlice> sourceSlice = source->FindFileSlice(piece->startOffset);
      if (sourceSlice) sourceSlice->SetTransferCompleted(true);
      if (source->TrySignalAttachFileCompleted()) {
        source->SetTransferCompleted(true);
        manager->MoveToCompletedFiles(Utf8ToWide(source->GetUniqueId()));
        manager->NotifyFileComplete(source);
        manager->PostTransferCompletedItem(true);
      }
      manager->NotifyFileStatus(source);
      if (sourceSlice) {
        manager->NotifySliceCompleted(source, sourceSlice);
        manager->NotifyUploadSliceCompleted(source, sourceSlice);
      }
    }
  }
}

void CUploadTransferThread::Entry() {
  manager->WriteTransferLog(4, 1, L"CUploadTransferThread Start\r\n");
  for (;;) {
    const boost::shared_ptr<CTransferItem> item = workQueue->WaitPop();
    if (!item) continue;
    if (item->GetType() == 0) break;
    if (item->GetType() == 1) ExecuteSendAttachFile(item);
  }
  manager->WriteTransferLog(1, 1, L"CUploadTransferThread Terminate\r\n");
}

void CUploadTransferThread::ExecuteSendAttachFile(const boost::shared_ptr<CTransferItem>& work) {
  const std::string key = work->GetUniqueId();
  TransferErrorInfo error(options->retryTransferCount, options->retryTransferDelay);
  const auto file = ItemFile(key);
  const auto item = boost::dynamic_pointer_cast<CUploadTransferItem>(work);
  const boost::shared_ptr<CFileSlice> slice = file ? file->FindFileSlice(work->GetStartOffset()) : nullptr;
  if (!file || !item || !slice) {
    // The record or its slice left the job (the file was finished or
    // started over meanwhile): nothing to send, and the slice no longer
    // counts as handed out.
    manager->WriteTransferLogData(4, "ExecuteSendAttachFile\t" + key + (file ? "\tErase FileSlice\r\n" : "\tErase FileInfo\r\n"), 1);
    manager->RequestNextSchedule();
    manager->DecreaseScheduledSliceCount();
    return;
  }
  manager->WriteTransferLogData(4, key + " - transfer Thread Start\r\n", 1);
  const std::wstring path = file->GetFilePath();
  const auto position = [&] {
    return path + L"\t" + std::to_wstring(file->GetFileSize()) + L"\tstartOffset: " +
           std::to_wstring(work->GetStartOffset() + slice->GetTotalTransferBytes()) + L"\tendOffset: " +
           std::to_wstring(work->GetEndOffset());
  };
  if (file->IsTransferPass()) manager->WriteTransferLog(1, 1, L"AttachFile\t" + position() + L"\tUpload Skip\r\n");

  // The position is read before the send: the log lines name where this
  // attempt's bytes began.
  const std::wstring where = position();
  bool ok = SendAttachFile(item, error);
  // In pre-signed mode attachFile only announced the slice: its bytes go to
  // the storage URL it handed out.
  if (ok && !merged && options->IsPreSignedUrl() && !file->IsFolder() && file->GetViaUrl().empty())
    ok = SendAttachFileByPut(item, error);
  if (ok) {
    ReportSliceSent(*manager, *workQueue, file, key);
    manager->WriteTransferLog(1, 1, L"AttachFile\t" + where + L"\tUpload End\r\n");
    if (file->IsCrypt() && !file->IsFolder() && file->GetFileSize() != 0)
      if (const auto encrypted = boost::dynamic_pointer_cast<CEncryptTransferItem>(item)) encrypted->RemoveTempFile();
    return;
  }
  manager->WriteTransferLog(1, 1, path + L"\tSendAttachFile failed\r\n");
  // A retried merged slice reads its pieces again from their starts.
  const auto mergeSlice = boost::dynamic_pointer_cast<CMergeFileSlice>(slice);
  DecideFailedSlice(*manager, *workQueue, file, slice, item, error, [mergeSlice] {
    if (mergeSlice) mergeSlice->RewindSubMergeFileSlices();
  });
}

bool CUploadTransferThread::MakeSliceIntegrity(const boost::shared_ptr<CUploadFileInfo>& file,
                                               const boost::shared_ptr<CFileSlice>& slice, int64_t start,
                                               int64_t length, std::wstring& crc32, std::wstring& md5,
                                               std::wstring& sha1) {
  std::wstring kind = options->GetIntegritySlice();
  boost::algorithm::to_lower(kind);
  std::wstring dataPath = file->GetFilePath();
  int64_t from = start;
  if (file->IsCrypt())
    if (const auto encryptSlice = boost::dynamic_pointer_cast<CEncryptFileSlice>(slice)) {
      dataPath = encryptSlice->GetEncryptFilePath();
      from = 0;
    }
  const CFileChecksum checksum(dataPath);
  if (kind == L"crc32") crc32 = checksum.GetCrc32(from, length);
  if (kind == L"md5") md5 = checksum.GetMd5(from, length);
  if (kind == L"sha1") sha1 = checksum.GetSha1(from, length);
  if (!crc32.empty()) slice->SetIntegrity(crc32);
  if (!md5.empty()) slice->SetIntegrity(md5);
  if (!sha1.empty()) slice->SetIntegrity(sha1);
  return !(crc32.empty() && md5.empty() && sha1.empty());
}

bool CUploadTransferThread::FindItemSlice(const CUploadTransferItem& item, const char* operation,
                                          boost::shared_ptr<CUploadFileInfo>& file,
                                          boost::shared_ptr<CFileSlice>& slice) {
  const std::string key = item.GetUniqueId();
  file = ItemFile(key);
  slice = file ? file->FindFileSlice(item.GetStartOffset()) : nullptr;
  if (slice) return true;
  manager->WriteTransferLogData(
      4, std::string(operation) + "\t" + key + (file ? "\tErase FileSlice\r\n" : "\tErase FileInfo\r\n"), 1);
  return false;
}

TransferRequestPlan CUploadTransferThread::MakeSlicePlan(const std::wstring& action, const std::wstring& url,
                                                        const CUploadFileInfo& file, bool& jobEnding) {
  TransferRequestPlan plan;
  plan.action = action;
  plan.logName = L"send" + std::wstring(1, static_cast<wchar_t>(std::towupper(action[0]))) + action.substr(1);
  plan.url = url;
  plan.port = file.GetRedirectPort();
  plan.errorCategory = L"AttachFile";
  plan.logPath = file.GetFilePath();
  plan.adapterAddress = manager->GetAdapterAddress(sessionIndex);
  plan.publicKeyAnswer = options->IsEncryptMetaData() && options->IsEncryptMetaDataV2();
  plan.quietTransportFailure = [this, &jobEnding] {
    jobEnding = manager->IsCancel() || manager->IsError();
    return jobEnding;
  };
  return plan;
}

bool CUploadTransferThread::SendAttachFile(const boost::shared_ptr<CUploadTransferItem>& item,
                                           TransferErrorInfo& error) {
  const std::string key = item->GetUniqueId();
  boost::shared_ptr<CUploadFileInfo> file;
  boost::shared_ptr<CFileSlice> slice;
  if (!FindItemSlice(*item, "SendAttachFile", file, slice)) return false;
  if (!file->IsTransferStart()) {
    file->SetTransferStart(true);
    file->SetTransferStartTime(Now());
  }
  const int64_t start = item->GetStartOffset();
  const int64_t end = item->GetEndOffset();
  const int64_t size = file->GetFileSize();
  // A part that cannot be numbered (no slice size) is part 1.
  const int64_t part = size == 0 ? 1 : file->PartNumberAt(start);
  const int partNumber = part < 1 || part > INT_MAX ? 1 : static_cast<int>(part);
  const int64_t sliceLength = size == 0 ? 0 : end - start + 1;
  const std::wstring path = file->GetFilePath();
  const std::wstring via = file->GetViaUrl();
  const std::wstring sessionUrl = file->GetUrl(sessionIndex);
  const std::wstring firstUrl = via.empty() ? sessionUrl : via;
  const bool noClientIO = options->IsDisableClientIO();
  // A merged slice always carries its data; in pre-signed mode a plain
  // slice is only announced.
  const bool attachData = merged || !(options->IsPreSignedUrl() && via.empty());
  const bool dataPart = attachData && !file->IsFolder();
  const std::wstring tempName = Utf8ToWide(file->GetTempFileName());
  const std::wstring serverPath = file->GetServerFilePath();
  const auto* encrypted = file->IsCrypt() ? dynamic_cast<const CEncryptFileInfo*>(file.get()) : nullptr;
  const int64_t sentBefore = slice->GetTotalTransferBytes();

  const auto fileFields = [&](const std::wstring& url) {
    error.SetFileName(file->GetFileName());
    error.SetTextA(key);
    error.SetUrl(url);
    error.SetExtra(path);
    error.SetStep(L"attachFile");
  };
  const auto fileAccessFailure = [&](int32_t code, const wchar_t* step) {
    FillFileAccessError(error, *manager, code, step);
    error.SetUrl(firstUrl);
    error.SetExtra(path);
  };

  // The slice's integrity value, over the whole slice, before anything is
  // sent.
  std::wstring crc32, md5, sha1;
  const bool integrity =
      !merged && !file->IsFolder() && size != 0 && !noClientIO && !options->GetIntegritySlice().empty();
  if (integrity && !MakeSliceIntegrity(file, slice, start, sliceLength, crc32, md5, sha1)) {
    FillIntegrityDataError(error, *manager, kAttachCodeBase + 13);
    fileFields(firstUrl);
    manager->NotifyFileStatus(file);
    manager->NotifySliceTransferred(file, slice);
    return false;
  }

  // The item's file must be open and, for plain data, stand where this
  // attempt's bytes begin.
  if (dataPart && !noClientIO && !merged) {
    std::wstring opened;
    bool failed = false;
    if (item->GetFileHandle(opened) == -1) {
      fileAccessFailure(20001, L"attachFile IsOpen");
      failed = true;
    } else if (!encrypted && !item->Seek(start + sentBefore, 0)) {
      fileAccessFailure(20003, L"attachFile Seek");
      fileFields(firstUrl);
      error.SetStep(L"attachFile Seek");
      failed = true;
    }
    if (failed) {
      manager->NotifyFileStatus(file);
      manager->NotifySliceTransferred(file, slice);
      return false;
    }
  }

  // One argument record per attempt; a redirected attempt's counted bytes
  // are rolled back before the next.
  std::unique_ptr<SliceEventArgs> args;
  const auto endAttempt = [&] {
    if (!args) return;
    if (args->dataStarted) manager->DecreaseActiveTransferCount();
  };
  const auto rollBack = [&] {
    const int64_t counted = slice->GetTransferBytes();
    if (counted <= 0) return;
    slice->SubtractTotalTransferBytes(counted);
    slice->SetTransferBytes(0);
    if (const auto mergeSlice = boost::dynamic_pointer_cast<CMergeFileSlice>(slice))
      mergeSlice->RewindSubMergeFileSlices();
    file->SubtractTransferBytes(static_cast<uint64_t>(counted));
    manager->SubtractTransferredBytes(static_cast<uint64_t>(counted));
  };

  bool jobEnding = false;
  TransferRequestPlan plan = MakeSlicePlan(L"attachFile", firstUrl, *file, jobEnding);
  // Its answer may hand out a storage URL, signed in its query.
  plan.answerHandsOutSignedUrls = true;
  plan.transportFailureSubject = [&](const std::wstring& url) {
    return url + L"\t" + path + L"\tstartOffset: " + std::to_wstring(start + sentBefore) + L"\tendOffset: " +
           std::to_wstring(end);
  };
  plan.writeFields = [&](CVeloCURL& curl, const std::string& publicKey, bool credentials) {
    if (args) {
      endAttempt();
      rollBack();
      if (dataPart && !noClientIO && !encrypted && !merged) item->Seek(start + sentBefore, 0);
    }
    args = std::make_unique<SliceEventArgs>(manager, httpClient, file, slice, item, noClientIO);
    manager->WriteTransferLogData(4,
                                  key + " StartOffset : " + std::to_string(start) + " EndOffset : " +
                                      std::to_string(end) + " transferBytes : " + std::to_string(sentBefore) +
                                      " - Upload\r\n",
                                  1);
    const auto add = [&](const wchar_t* field, const std::wstring& value) { curl.AddFormField(true, field, value); };
    add(L"_action", L"attachFile");
    add(L"_velotra", L"MultiSessionUpload");
    curl.AddFormFieldA(L"_product", options->GetTransferName(), true);
    curl.AddFormFieldA(L"_transferId", options->GetTransferId(), true);
    add(L"_orig_filename", file->GetFileName());
    add(L"_new_filename", file->GetNewFileName());
    add(L"_duplicationFile", std::to_wstring(static_cast<int>(options->GetDuplicationFile())));
    add(L"_clientpath", options->IsHideClientPath() ? std::wstring() : path);
    add(L"_serverpath", serverPath);
    add(L"_unique_filename", tempName);
    add(L"_unique_filepath", UniqueServerFilePath(serverPath, tempName));
    add(L"_compressed", L"0");
    add(L"_filesize", std::to_wstring(size));
    add(L"_folder", file->GetFolderName());
    add(L"_rootPath", options->GetRootPath());
    add(L"_subdir", options->GetSubDir());
    add(L"_index", std::to_wstring(partNumber));
    // The cookie goes only where the job's cookie may go.
    if (credentials) curl.AddFormFieldA(L"_cookie", options->cookie, true);
    add(L"_start_offset", std::to_wstring(start + sentBefore));
    add(L"_end_offset", std::to_wstring(end));
    add(L"_orig_start_offset", std::to_wstring(start));
    add(L"_encrypt", file->IsCrypt() ? L"1" : L"0");
    add(L"_slice_transfer", file->IsUsePresignedUrl() ? L"1" : L"0");
    add(L"_empty_folder", file->IsFolder() ? L"1" : L"0");
    add(L"_save_folder_tree", file->IsSaveFolderTree() ? L"1" : L"0");
    curl.AddFormFieldA(L"_fileId", key, true);
    if (!via.empty()) add(L"_destination", sessionUrl);
    if (!file->GetUploadId().empty()) add(L"_uploadId", file->GetUploadId());
    if (merged) {
      // The manifest tells the server which source file each range of the
      // slice belongs to.
      if (options->IsDisableServerIO()) add(L"_disableIO", L"1");
      add(L"_merge", L"1");
      const auto mergeSlice = boost::dynamic_pointer_cast<CMergeFileSlice>(slice);
      add(L"_mergeFileInfo", mergeSlice ? mergeSlice->GetMergeFileInfoJson() : L"[]");
      curl.AddFormFields(options->GetPostDataMap(), true);
      curl.AddFormFields(file->GetPostData(), true);
      curl.AddFormFields(file->GetCustomValue(), true);
      if (!publicKey.empty()) curl.AddFormFieldA(L"_public", publicKey, true);
      curl.SetReadCallback(args.get(), &ReadMergeSliceData);
      if (dataPart) curl.AddFormFile(path, args.get(), std::max<int64_t>(sliceLength - sentBefore, 0));
      return;
    }
    if (encrypted) add(L"_encryptFileSize", std::to_wstring(encrypted->GetEncryptFileSize()));
    if (integrity) {
      add(L"_integrity_start_offset", std::to_wstring(start));
      add(L"_integrity_end_offset", std::to_wstring(end));
      add(L"_crc32", crc32);
      add(L"_md5", md5);
      add(L"_sha1", sha1);
    }
    if (options->IsDisableServerIO()) add(L"_disableIO", L"1");
    curl.AddFormFields(options->GetPostDataMap(), true);
    curl.AddFormFields(file->GetPostData(), true);
    curl.AddFormFields(file->GetCustomValue(), true);
    if (!publicKey.empty()) curl.AddFormFieldA(L"_public", publicKey, true);
    add(L"_presigngedUrl", options->IsPreSignedUrl() ? L"1" : L"0");
    if (attachData) {
      curl.SetReadCallback(args.get(), &ReadSliceData);
      if (dataPart) curl.AddFormFile(path, args.get(), std::max<int64_t>(sliceLength - sentBefore, 0));
    }
  };
  plan.prepare = [&](CVeloCURL& curl) {
    curl.SetTimeout(0);
    curl.SetLowSpeedTimeout(options->GetLowSpeedTimeoutSecond());
    curl.SetMaxSendSpeed(options->GetSessionLimitRate());
  };

  manager->WriteTransferLog(1, 1,
                            L"AttachFile\t" + path + L"\t" + std::to_wstring(size) + L"\tstartOffset: " +
                                std::to_wstring(start + sentBefore) + L"\tendOffset: " + std::to_wstring(end) +
                                L"\tUpload Start\r\n");
  CTransferRequest request(*manager, httpClient);
  TransferAnswer answer;
  const bool sent = request.Send(plan, answer, error);
  endAttempt();
  const bool accepted = [&] {
    if (!sent) {
      if (jobEnding) return true;
      const std::wstring url = answer.url.empty() ? firstUrl : answer.url;
      fileFields(url);
      if (answer.transportResult != 0) {
        const std::wstring text = GetCurlErrorText(answer.transportResult);
        if (args && args->readFailed) {
          error.SetType(L"FileAccess");
          error.SetTitle(manager->GetMessageText(L"ID_ERRTITLE_HTTP_CONNECT_DATA_FAIL"));
          error.SetCode(20003);
          error.SetMessage(manager->GetMessageText(L"ID_MSG_ACCESS_DENIED"));
          error.SetFlag1(false);
          error.MarkFlag4();
        } else {
          error.SetTitle(manager->GetMessageText(L"ID_ERRTITLE_HTTP_CONNECT_DATA_FAIL"));
          error.SetFlag1(true);
        }
        error.SetDetail(text);
      }
      return false;
    }
    if (!answer.parsed || !answer.codeRead) {
      request.FillScriptError(plan, answer, error, L"AttachFile", kAttachCodeBase);
      fileFields(answer.url);
      return false;
    }
    const int code = answer.code;
    // What the error record may keep of the answer: no storage signature.
    const std::wstring recordedBody = RedactSignedAnswerText(answer.body);
    if (code != 0) {
      error.SetCode(code);
      fileFields(answer.url);
      error.SetDetail(recordedBody);
      if (CTransferRequest::IsCustomCode(code)) {
        request.FillCustomError(plan, answer, error);
        fileFields(answer.url);
        return false;
      }
      error.SetType(L"AttachFile");
      error.SetCode(CTransferRequest::AddCodeBase(kAttachCodeBase, code));
      switch (code) {
        case 1:
        case 2: {
          const std::wstring text = manager->GetMessageText(code == 1 ? L"ID_ERRTITLE_NOT_PATH_UPLOAD_ERROR"
                                                                      : L"ID_ERRTITLE_WRITE_UPLOAD_ERROR");
          error.SetTitle(text);
          error.SetMessage(text);
          error.MarkFlag4();
          break;
        }
        case 3:
          error.SetTitle(manager->GetMessageText(L"ID_ERRTITLE_INTEGRITY_FAIL"));
          error.SetMessage(manager->GetMessageText(L"ID_ERRMSG_INTEGRITY_FAIL"));
          error.SetFlag1(true);
          break;
        case 11:
          if (merged) {
            error.SetTitle(manager->GetMessageText(L"ID_ERRTITLE_MERGE_FAIL"));
            error.SetMessage(recordedBody);
            error.SetFlag1(false);
            break;
          }
          error.SetTitle(manager->GetMessageText(L"ID_ERRTITLE_SERVER_SCRIPT_ERROR"));
          error.SetMessage(recordedBody);
          break;
        case 9:
          // The server asked for a pause before the slice comes again.
          boost::this_thread::sleep_for(boost::chrono::milliseconds(kServerBusyMilliseconds));
          [[fallthrough]];
        default:
          error.SetTitle(manager->GetMessageText(L"ID_ERRTITLE_SERVER_SCRIPT_ERROR"));
          error.SetMessage(recordedBody);
          if (code == 8 || code == 10) error.SetFlag1(false);
          break;
      }
      return false;
    }

    // Accepted.
    const AnswerTagMap& tags = answer.tags;
    const std::wstring presignedUrl = GetAnswerTag(tags, L"file_presignedurl");
    const std::wstring blockId = GetAnswerTag(tags, L"file_blockid");
    slice->SetPresignedUrl(presignedUrl);
    // An announcement without a URL for a slice with bytes leaves the slice
    // unsent: its bytes went nowhere, and the PUT step reports the missing
    // URL.
    if (merged && presignedUrl.empty()) {
      slice->SetRequestTime(Now());
      const std::wstring etag = GetAnswerTag(tags, L"file_etag");
      slice->SetETag(etag);
      file->AddPartETag(start, etag);
      slice->SetTransferCompleted(true);
      item->CloseFile();
      CompleteMergedSources(slice);
      slice->SetTransferCompleted(true);
      manager->NotifyFileStatus(file);
      manager->NotifySliceCompleted(file, slice);
    } else if (presignedUrl.empty() && (attachData || sliceLength == 0)) {
      slice->SetRequestTime(Now());
      const std::wstring etag = GetAnswerTag(tags, L"file_etag");
      slice->SetETag(etag);
      file->AddPartETag(start, etag);
      slice->SetTransferCompleted(true);
      item->CloseFile();
      manager->NotifySliceCompleted(file, slice);
      manager->NotifyUploadSliceCompleted(file, slice);
    } else if (presignedUrl.empty()) {
      // Nothing to keep: the slice asks for a URL again on its next attempt.
    } else if (!via.empty()) {
      std::wstring etag = GetAnswerTag(tags, L"file_etag");
      boost::algorithm::erase_all(etag, L"\"");
      slice->SetETag(etag);
      file->AddPartETag(start, etag);
      slice->SetTransferCompleted(true);
      slice->SetRequestTime(Now());
      item->CloseFile();
      // A merged slice's bytes went in the request itself, and the relay
      // took the slice: its source files are done as with a plain answer.
      if (merged) CompleteMergedSources(slice);
      manager->NotifySliceCompleted(file, slice);
    } else {
      if (!blockId.empty()) {
        file->AddPartETag(start, blockId);
        slice->SetETag(blockId);
      }
      if (merged) {
        // The merged slice stays unsent, and no PUT can follow: its bytes
        // travel only in attachFile. Sending it again would meet the same
        // answer, so the slice fails for good rather than leaving the
        // stream waiting for it.
        error.SetCode(CTransferRequest::AddCodeBase(kAttachCodeBase, 11));
        error.SetType(L"AttachFile");
        fileFields(answer.url);
        error.SetTitle(manager->GetMessageText(L"ID_ERRTITLE_MERGE_FAIL"));
        error.SetMessage(L"A pre-signed URL cannot take a merged slice.");
        error.SetDetail(recordedBody);
        error.SetFlag1(false);
        return false;
      }
    }
    return true;
  }();
  manager->NotifyFileStatus(file);
  manager->NotifySliceTransferred(file, slice);
  return accepted;
}
