/*
 * Takes slices from the work queue one at a time, sends each to the transfer server as an
 * attachFile form, and on failure passes the slice to the shared failure decision. One exchange
 * runs in order: look up the record and slice, check integrity and file position, write the form,
 * send, then judge the answer. An AttachAttempt carries its state through those steps, and a
 * redirect writes the form again after the counted bytes are taken back. Records are looked up
 * again by key at several points, because they may leave the job while a slice is queued or in
 * flight. Merged sessions share this code but work on one merged record, whose finished slices
 * complete the source files behind them.
 */
#include "transfer/upload/UploadTransferThread.h"

#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <cwctype>
#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/erase.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/pointer_cast.hpp>
#include <chrono>
#include <memory>

#include "common/FileChecksum.h"
#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "request/Redaction.h"
#include "request/VeloCURL.h"
#include "transfer/job/JobLog.h"
#include "transfer/job/JobStopEvent.h"
#include "transfer/job/ScheduleBaseThread.h"
#include "transfer/job/TransferRequest.h"
#include "transfer/model/EncryptFileInfo.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/FileSlice.h"
#include "transfer/model/MergeFileSlice.h"
#include "transfer/model/TransferErrorInfo.h"
#include "transfer/model/TransferItem.h"
#include "transfer/model/TransferItemQueue.h"
#include "transfer/model/UploadFileInfo.h"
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

// The delegated constructor finishes every member before StartThread runs, so Entry cannot meet a
// half-built session. A merged session takes the other constructor, which starts nothing: a thread
// started there could call virtual methods before the derived part exists.
CUploadTransferThread::CUploadTransferThread(int32_t sessionIndex, CUploadJobContext& job,
                                             boost::shared_ptr<CPropertyDataBase> options,
                                             boost::shared_ptr<CFileInfoList> fileList,
                                             CTransferItemQueue* workQueue)
    : CUploadTransferThread(sessionIndex, job, std::move(options), std::move(fileList), workQueue, false) {
  StartThread();
}

CUploadTransferThread::CUploadTransferThread(int32_t sessionIndex, CUploadJobContext& job,
                                             boost::shared_ptr<CPropertyDataBase> options,
                                             boost::shared_ptr<CFileInfoList> fileList,
                                             CTransferItemQueue* workQueue, bool merged)
    : CTransferBaseThread(sessionIndex, job, std::move(options), std::move(fileList), workQueue),
      merged(merged),
      uploadJob(job) {}

// The thread uses fixedFields and the other members, so it must end before they are destroyed.
// Entry leaves its loop on an item of type 0, so such an item has to reach the session or the join
// keeps waiting.
CUploadTransferThread::~CUploadTransferThread() { Join(); }

// A merged session ignores the key. Otherwise null means either that the list has no such record
// or that the record is not an upload file; callers treat both as gone from the job.
boost::shared_ptr<CUploadFileInfo> CUploadTransferThread::ItemFile(const std::string& key) const {
  if (merged) return uploadJob.GetMergeFileInfo();
  return boost::dynamic_pointer_cast<CUploadFileInfo>(fileList->FindFileInfo(key));
}

// Walks the pieces packed into a merged slice and carries its success over to the source files. A
// slice of another type is ignored. The merged file's own notices are left to the caller.
void CUploadTransferThread::CompleteMergedSources(const boost::shared_ptr<CFileSlice>& slice) {
  const auto mergeSlice = boost::dynamic_pointer_cast<CMergeFileSlice>(slice);
  if (!mergeSlice) return;
  for (const auto& [offset, group] : mergeSlice->GetSubMergeFileSlices()) {
    for (const auto& piece : group) {
      const auto source = boost::dynamic_pointer_cast<CTransferFileInfo>(fileList->FindFileInfo(piece->GetUniqueId()));
      if (!source) {
        // The source record left the list (finished or dropped): its piece
        // went anyway, nothing is left to complete.
        job.GetJobLog().Debug(
            [&] { return "CompleteMergedSources\t" + piece->GetUniqueId() + "\tErase FileInfo\r\n"; });
        continue;
      }
      // The piece's start offset is used as an offset in the source file, not in the merged slice,
      // so it finds the source's own slice. That slice may be gone while the record remains; the
      // file's completion is still tested then.
      const boost::shared_ptr<CFileSlice> sourceSlice = source->FindFileSlice(piece->startOffset);
      if (sourceSlice) sourceSlice->SetTransferCompleted(true);
      // Asked after the slice is marked, so that this piece can count towards the file's
      // completion. The completed-file steps run just for the piece on which this returns true,
      // while the status notice below goes out for every piece whose source is found.
      if (source->TrySignalAttachFileCompleted()) {
        source->SetTransferCompleted(true);
        job.MoveToCompletedFiles(Utf8ToWide(source->GetUniqueId()));
        job.NotifyFileComplete(source);
        job.PostTransferCompletedItem(true);
      }
      job.NotifyFileStatus(source);
      if (sourceSlice) {
        job.NotifySliceCompleted(source, sourceSlice);
        job.NotifyUploadSliceCompleted(source, sourceSlice);
      }
    }
  }
}

// The thread's main loop. A null item is passed over, type 0 ends the loop, type 1 is sent, and
// other types are dropped without touching the job's counters.
void CUploadTransferThread::Entry() {
  job.GetJobLog().Debug([&] { return std::wstring(SessionLogName()) + L" Start\r\n"; });
  for (;;) {
    const boost::shared_ptr<CTransferItem> item = workQueue->WaitPop();
    if (!item) continue;
    if (item->GetType() == 0) break;
    if (item->GetType() == 1) ExecuteSendAttachFile(item);
  }
  job.GetJobLog().Basic([&] { return std::wstring(SessionLogName()) + L" Terminate\r\n"; });
}

// Handles one queue item from lookup to outcome. Each path must either report the slice as sent,
// release it from the scheduled count, or pass it to DecideFailedSlice; a path that did none of
// these would leave the slice counted as handed out.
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
    job.GetJobLog().Debug(
        [&] { return "ExecuteSendAttachFile\t" + key + (file ? "\tErase FileSlice\r\n" : "\tErase FileInfo\r\n"); });
    job.RequestNextSchedule();
    job.DecreaseScheduledSliceCount();
    return;
  }
  job.GetJobLog().Debug([&] { return key + " - transfer Thread Start\r\n"; });
  const std::wstring path = file->GetFilePath();
  // Where this attempt's bytes begin, read before the send for the log
  // lines after it.
  const int64_t from = work->GetStartOffset() + slice->GetTotalTransferBytes();
  // Shared tail of the log lines. With an item starting at 1000 and 400 bytes already counted it
  // shows startOffset 1400, and keeps that number after the send has raised the slice's total.
  const auto position = [&] {
    return path + L"\t" + std::to_wstring(file->GetFileSize()) + L"\tstartOffset: " + std::to_wstring(from) +
           L"\tendOffset: " + std::to_wstring(work->GetEndOffset());
  };
  if (file->IsTransferPass())
    job.GetJobLog().Basic([&] { return L"AttachFile\t" + position() + L"\tUpload Skip\r\n"; });

  // A virtual call, so a derived session can replace the request while the lookup, reporting and
  // retry around it stay the same.
  bool ok = SendAttachFile(item, error);
  // In pre-signed mode attachFile only announced the slice: its bytes go to
  // the storage URL it handed out.
  if (ok && !merged && options->IsPreSignedUrl() && !file->IsFolder() && file->GetViaUrl().empty())
    ok = SendAttachFileByPut(item, error);
  if (ok) {
    // Success here can also mean that the transport broke while the job was ending, so reaching
    // this branch does not prove that the server holds the slice.
    ReportSliceSent(uploadJob, *workQueue, file, key);
    job.GetJobLog().Basic([&] { return L"AttachFile\t" + position() + L"\tUpload End\r\n"; });
    // The encrypted temporary file is removed only after success, because a retry has to read it
    // again. Folders and empty files are left out.
    if (file->IsCrypt() && !file->IsFolder() && file->GetFileSize() != 0)
      if (const auto encrypted = boost::dynamic_pointer_cast<CEncryptTransferItem>(item)) encrypted->RemoveTempFile();
    return;
  }
  job.GetJobLog().Basic([&] { return path + L"\tSendAttachFile failed\r\n"; });
  // A send broken off because the session or its job is ending, or whose
  // record left the job meanwhile, is handed back unasked: the owner hears
  // only of the file's own failures.
  if (IsSessionEnding() || !ItemFile(key) || !file->FindFileSlice(work->GetStartOffset())) {
    job.RequestNextSchedule();
    job.DecreaseScheduledSliceCount();
    return;
  }
  // A retried merged slice reads its pieces again from their starts.
  const auto mergeSlice = boost::dynamic_pointer_cast<CMergeFileSlice>(slice);
  // An exchange that broke off without the server's answer (no connection,
  // a close before or within the answer) is tried again only after the
  // job's retry pause: such a server is never asked again in a tight loop.
  const bool noAnswer = error.type == L"Curl";
  // The first callback prepares the slice for another try, the second delays that try. Both
  // capture by value, so noAnswer keeps the kind of failure seen here even if the decision changes
  // the error record.
  DecideFailedSlice(
      job, *workQueue, file, slice, item, error,
      [mergeSlice] {
        if (mergeSlice) mergeSlice->RewindSubMergeFileSlices();
      },
      [this, noAnswer] {
        if (noAnswer) PauseBeforeRetry();
      });
}

// Fills at most one of the three strings, chosen by the configured kind in any letter case. An
// unknown kind leaves them as passed in, so with empty strings from the caller the result is
// false, the same as for a checksum that could not be made.
bool CUploadTransferThread::MakeSliceIntegrity(const boost::shared_ptr<CUploadFileInfo>& file,
                                               const boost::shared_ptr<CFileSlice>& slice, int64_t start,
                                               int64_t length, std::wstring& crc32, std::wstring& md5,
                                               std::wstring& sha1) {
  std::wstring kind = options->GetIntegritySlice();
  boost::algorithm::to_lower(kind);
  std::wstring dataPath = file->GetFilePath();
  velo::platform::FileAccount reader = file->GetSourceAccount();
  int64_t from = start;
  // An encrypted slice has a data file of its own, so reading starts at 0 instead of at the
  // slice's offset in the source. If the slice is not an encrypted one, the source file and its
  // account stay in use.
  if (file->IsCrypt())
    if (const auto encryptSlice = boost::dynamic_pointer_cast<CEncryptFileSlice>(slice)) {
      // The encrypted data is the service's own file.
      dataPath = encryptSlice->GetEncryptFilePath();
      reader = velo::platform::FileAccount::Service();
      from = 0;
    }
  const CFileChecksum checksum(dataPath, reader);
  if (kind == L"crc32") crc32 = checksum.GetCrc32(from, length);
  if (kind == L"md5") md5 = checksum.GetMd5(from, length);
  if (kind == L"sha1") sha1 = checksum.GetSha1(from, length);
  if (!crc32.empty()) slice->SetIntegrity(crc32);
  if (!md5.empty()) slice->SetIntegrity(md5);
  if (!sha1.empty()) slice->SetIntegrity(sha1);
  return !(crc32.empty() && md5.empty() && sha1.empty());
}

// Success is judged by the slice alone, since a slice can only be found through a record. On
// false, file may still be set, which is how the log line tells a lost slice from a lost file.
bool CUploadTransferThread::FindItemSlice(const CUploadTransferItem& item, const char* operation,
                                          boost::shared_ptr<CUploadFileInfo>& file,
                                          boost::shared_ptr<CFileSlice>& slice) {
  const std::string key = item.GetUniqueId();
  file = ItemFile(key);
  slice = file ? file->FindFileSlice(item.GetStartOffset()) : nullptr;
  if (slice) return true;
  job.GetJobLog().Debug(
      [&] { return std::string(operation) + "\t" + key + (file ? "\tErase FileSlice\r\n" : "\tErase FileInfo\r\n"); });
  return false;
}

// The returned plan keeps a reference to jobEnding, so the caller's variable must live as long as
// the plan is used.
TransferRequestPlan CUploadTransferThread::MakeSlicePlan(const std::wstring& action, const std::wstring& url,
                                                        const CUploadFileInfo& file, bool& jobEnding) {
  TransferRequestPlan plan;
  plan.action = action;
  // Turns "attachFile" into "sendAttachFile". The action must not be empty, because substr(1)
  // throws on an empty string.
  plan.logName = L"send" + std::wstring(1, static_cast<wchar_t>(std::towupper(action[0]))) + action.substr(1);
  plan.url = url;
  plan.port = file.GetRedirectPort();
  plan.errorCategory = L"AttachFile";
  plan.logPath = file.GetFilePath();
  plan.adapterAddress = job.GetAdapterAddress(sessionIndex);
  plan.publicKeyAnswer = options->IsEncryptMetaData() && options->IsEncryptMetaDataV2();
  // Runs when the request asks whether a transport failure should stay quiet. The answer is also
  // left in jobEnding, which lets the caller tell a job that is ending from a real connection
  // failure.
  plan.quietTransportFailure = [this, &jobEnding] {
    jobEnding = job.IsCancel() || job.IsError();
    return jobEnding;
  };
  return plan;
}

// What the steps of one attachFile exchange share: the slice, where its
// bytes stand, and the request's per-attempt record. Lives on the
// session's thread for one call of SendAttachFile.
struct CUploadTransferThread::AttachAttempt {
  AttachAttempt(const boost::shared_ptr<CUploadTransferItem>& item, TransferErrorInfo& error)
      : item(item), error(error), key(item->GetUniqueId()) {}

  // Both references belong to the caller of SendAttachFile and must outlive the attempt.
  const boost::shared_ptr<CUploadTransferItem>& item;
  TransferErrorInfo& error;
  const std::string key;
  boost::shared_ptr<CUploadFileInfo> file;
  boost::shared_ptr<CFileSlice> slice;
  // The end offset is inclusive: a slice from 1000 to 1999 has a sliceLength of 1000.
  int64_t start = 0, end = 0, size = 0;
  int partNumber = 1;
  int64_t sliceLength = 0;
  std::wstring path, via, sessionUrl, firstUrl;
  bool noClientIO = false;
  // A merged slice always carries its data; in pre-signed mode a plain
  // slice is only announced.
  bool attachData = false;
  bool dataPart = false;
  const CEncryptFileInfo* encrypted = nullptr;
  // Bytes of the slice counted before this exchange. It stays fixed across redirects, so each form
  // and seek starts from the same place.
  int64_t sentBefore = 0;
  bool integrity = false;
  std::wstring crc32, md5, sha1;
  // One argument record per attempt (a redirect makes a new one).
  std::unique_ptr<SliceEventArgs> args;

  // The error record's fields that name the file.
  void FileFields(const std::wstring& url) const {
    error.SetFileName(file->GetFileName());
    error.SetTextA(key);
    error.SetUrl(url);
    error.SetExtra(path);
    error.SetStep(L"attachFile");
  }
};

// Must run before the other steps, which use file and slice without a null check. It takes one
// snapshot of offsets, addresses and modes, so the steps agree with each other even if the records
// change during the send.
bool CUploadTransferThread::BeginAttachAttempt(AttachAttempt& a) {
  if (!FindItemSlice(*a.item, "SendAttachFile", a.file, a.slice)) return false;
  const auto& file = a.file;
  // The first slice to get here sets the start time; later slices and retries find the flag on and
  // keep it.
  if (!file->IsTransferStart()) {
    file->SetTransferStart(true);
    file->SetTransferStartTime(Now());
  }
  a.start = a.item->GetStartOffset();
  a.end = a.item->GetEndOffset();
  a.size = file->GetFileSize();
  // A part that cannot be numbered (no slice size) is part 1.
  const int64_t part = a.size == 0 ? 1 : file->PartNumberAt(a.start);
  // The part number is sent as an int, so a value below 1 or above INT_MAX falls back to 1 instead
  // of being cut off.
  a.partNumber = part < 1 || part > INT_MAX ? 1 : static_cast<int>(part);
  // An empty file has length 0 whatever its offsets say; the inclusive formula would otherwise
  // give 1 for a range from 0 to 0.
  a.sliceLength = a.size == 0 ? 0 : a.end - a.start + 1;
  a.path = file->GetFilePath();
  a.via = file->GetViaUrl();
  a.sessionUrl = file->GetUrl(sessionIndex);
  // With a relay the request goes to the relay's address, and the session's own URL travels in the
  // form as the destination.
  a.firstUrl = a.via.empty() ? a.sessionUrl : a.via;
  a.noClientIO = options->IsDisableClientIO();
  a.attachData = merged || !(options->IsPreSignedUrl() && a.via.empty());
  a.dataPart = a.attachData && !file->IsFolder();
  // A plain pointer into the record that a.file holds, so it is valid as long as the attempt keeps
  // that shared pointer.
  a.encrypted = file->IsCrypt() ? dynamic_cast<const CEncryptFileInfo*>(file.get()) : nullptr;
  a.sentBefore = a.slice->GetTotalTransferBytes();
  // Merged slices, folders, empty files and sessions without client file access carry no integrity
  // value, even when a kind is configured.
  a.integrity =
      !merged && !file->IsFolder() && a.size != 0 && !a.noClientIO && !options->GetIntegritySlice().empty();
  return true;
}

// Runs before the request is built, so a missing checksum or an unusable file fails the slice
// without any network traffic.
bool CUploadTransferThread::CheckAttachData(AttachAttempt& a) {
  // The slice's integrity value, over the whole slice, before anything is
  // sent.
  if (a.integrity && !MakeSliceIntegrity(a.file, a.slice, a.start, a.sliceLength, a.crc32, a.md5, a.sha1)) {
    FillIntegrityDataError(a.error, job, kAttachCodeBase + 13);
    a.FileFields(a.firstUrl);
    return false;
  }
  // The item's file must be open and, for plain data, stand where this
  // attempt's bytes begin.
  if (!a.dataPart || a.noClientIO || merged) return true;
  const auto accessFailure = [&](int32_t code, const wchar_t* step) {
    FillFileAccessError(a.error, job, code, step);
    a.error.SetUrl(a.firstUrl);
    a.error.SetExtra(a.path);
  };
  std::wstring opened;
  if (a.item->GetFileHandle(opened) == -1) {
    accessFailure(20001, L"attachFile IsOpen");
    return false;
  }
  // With a slice starting at 1000 and 400 bytes already counted, the file is set to 1400.
  // Encrypted items are not positioned here.
  if (!a.encrypted && !a.item->Seek(a.start + a.sentBefore, 0)) {
    accessFailure(20003, L"attachFile Seek");
    a.FileFields(a.firstUrl);
    // Has to follow FileFields, which sets the step to plain "attachFile" and would hide that the
    // seek was what failed.
    a.error.SetStep(L"attachFile Seek");
    return false;
  }
  return true;
}

// Gives back the active-transfer count if this attempt's data had started. It runs once for each
// argument record: before a redirect replaces the record, and after the send for the last one.
void CUploadTransferThread::EndAttachAttempt(AttachAttempt& a) {
  if (a.args && a.args->dataStarted) job.DecreaseActiveTransferCount();
}

// The slice keeps a count for the current attempt and a total. If the total is 700 and the attempt
// counted 300, the slice returns to 400, and file and job lose the same 300. Without this, a
// redirected send would count those bytes twice.
void CUploadTransferThread::RollBackAttachAttempt(AttachAttempt& a) {
  const int64_t counted = a.slice->GetTransferBytes();
  if (counted <= 0) return;
  a.slice->SubtractTotalTransferBytes(counted);
  // Clearing the attempt's count makes a second call return early, so the same bytes cannot be
  // subtracted twice.
  a.slice->SetTransferBytes(0);
  if (const auto mergeSlice = boost::dynamic_pointer_cast<CMergeFileSlice>(a.slice))
    mergeSlice->RewindSubMergeFileSlices();
  a.file->SubtractTransferBytes(static_cast<uint64_t>(counted));
  job.SubtractTransferredBytes(static_cast<uint64_t>(counted));
}

// Called back by the request for each form it needs. An argument record left from an earlier call
// is the sign of a redirect.
void CUploadTransferThread::WriteAttachFileFields(AttachAttempt& a, CVeloCURL& curl, const std::string& publicKey,
                                                  bool credentials) {
  // A redirected attempt's counted bytes are rolled back before the next.
  if (a.args) {
    // The old record must be settled before a new one replaces it below, since its dataStarted
    // flag is lost then. The file goes back to the attempt's first byte, because the earlier body
    // may have read past it.
    EndAttachAttempt(a);
    RollBackAttachAttempt(a);
    if (a.dataPart && !a.noClientIO && !a.encrypted && !merged) a.item->Seek(a.start + a.sentBefore, 0);
  }
  // Held by the attempt and not by this function, because the read callback uses the pointer while
  // the form is being sent, after this function has returned.
  a.args = std::make_unique<SliceEventArgs>(&job, httpClient, a.file, a.slice, a.item, a.noClientIO);
  job.GetJobLog().Debug([&] {
    return a.key + " StartOffset : " + std::to_string(a.start) + " EndOffset : " + std::to_string(a.end) +
           " transferBytes : " + std::to_string(a.sentBefore) + " - Upload\r\n";
  });
  // Must come before any fixedFields group is added, so that the groups belong to this file and
  // not to the one sent before it.
  fixedFields.Update(ReadFixedInputs(a));
  CurlFormFieldList& form = curl.formFields;
  form.Add(fixedFields.head);
  form.Add(L"_index", std::to_wstring(a.partNumber));
  // The cookie goes only where the job's cookie may go.
  if (credentials) form.Add(fixedFields.cookie);
  // For a slice from 1000 to 1999 with 400 bytes already counted, the three offset fields read
  // 1400, 1999 and 1000: where this body starts, where it ends, and where the slice began.
  form.Add(L"_start_offset", std::to_wstring(a.start + a.sentBefore));
  form.Add(L"_end_offset", std::to_wstring(a.end));
  form.Add(L"_orig_start_offset", std::to_wstring(a.start));
  form.Add(fixedFields.file);
  if (merged)
    WriteMergedSliceFields(a, curl, publicKey);
  else
    WritePlainSliceFields(a, curl, publicKey);
}

// Gathers the values that stay the same between slices of one file. Offsets, part number and
// checksums differ by slice and are written directly into the form instead; put here, they would
// defeat the sharing.
AttachFileFixedInputs CUploadTransferThread::ReadFixedInputs(const AttachAttempt& a) const {
  const CUploadFileInfo& file = *a.file;
  AttachFileFixedInputs in;
  in.merged = merged;
  in.product = options->GetTransferName();
  in.transferId = options->GetTransferId();
  in.cookie = options->cookie;
  in.duplicationFile = static_cast<int>(options->GetDuplicationFile());
  in.rootPath = options->GetRootPath();
  in.subDir = options->GetSubDir();
  in.disableServerIO = options->IsDisableServerIO();
  in.preSignedUrl = options->IsPreSignedUrl();
  in.jobFields = options->GetPostDataMap();
  in.key = a.key;
  in.tempName = file.GetTempFileName();
  in.fileName = file.GetFileName();
  in.newFileName = file.GetNewFileName();
  // When the option hides client paths, the field stays empty and the local path is not passed on
  // to the form.
  if (!options->IsHideClientPath()) in.clientPath = a.path;
  in.serverPath = file.GetServerFilePathText();
  in.folderName = file.GetFolderName();
  in.uploadId = file.GetUploadId();
  in.fileSize = a.size;
  in.crypt = file.IsCrypt();
  in.usePresigned = file.IsUsePresignedUrl();
  in.folder = file.IsFolder();
  in.saveFolderTree = file.IsSaveFolderTree();
  in.viaRelay = !a.via.empty();
  // Filled for a relay alone, which needs to know the server behind it.
  if (in.viaRelay) in.destination = a.sessionUrl;
  if (a.encrypted) in.encryptFileSize = a.encrypted->GetEncryptFileSize();
  in.fileFields = file.GetPostData();
  in.customFields = file.GetCustomValue();
  return in;
}

// Reads the options and the record directly, so it does not depend on an earlier
// fixedFields.Update.
void CUploadTransferThread::WriteSliceHeadFields(CVeloCURL& curl, const wchar_t* action, const CUploadFileInfo& file) {
  AddSliceHeadFields(curl.formFields, action, options->GetTransferName(), options->GetTransferId(),
                     file.GetFileName(), file.GetNewFileName());
}

void CUploadTransferThread::WriteMergedSliceFields(AttachAttempt& a, CVeloCURL& curl, const std::string& publicKey) {
  // The manifest tells the server which source file each range of the
  // slice belongs to.
  const auto mergeSlice = boost::dynamic_pointer_cast<CMergeFileSlice>(a.slice);
  // A slice that is not a merged one sends an empty list, so the field is present either way.
  curl.formFields.Add(L"_mergeFileInfo", mergeSlice ? mergeSlice->GetMergeFileInfoJson() : L"[]");
  curl.formFields.Add(fixedFields.job);
  WritePublicKeyField(curl, publicKey);
  curl.SetReadCallback(a.args.get(), &ReadMergeSliceData);
  // Announces the bytes still to come: a length of 1000 with 400 already counted gives 600. The
  // clamp to 0 keeps a total above the length from becoming a negative size.
  if (a.dataPart) curl.AddFormFile(a.path, a.args.get(), std::max<int64_t>(a.sliceLength - a.sentBefore, 0));
}

void CUploadTransferThread::WritePlainSliceFields(AttachAttempt& a, CVeloCURL& curl, const std::string& publicKey) {
  CurlFormFieldList& form = curl.formFields;
  // The integrity range covers the whole slice even when the body carries just its remainder,
  // because the checksum was made over the whole slice. The two kinds not in use go out as empty
  // fields.
  if (a.integrity) {
    form.Add(L"_integrity_start_offset", std::to_wstring(a.start));
    form.Add(L"_integrity_end_offset", std::to_wstring(a.end));
    form.Add(L"_crc32", a.crc32);
    form.Add(L"_md5", a.md5);
    form.Add(L"_sha1", a.sha1);
  }
  form.Add(fixedFields.job);
  WritePublicKeyField(curl, publicKey);
  form.Add(fixedFields.tail);
  // A pre-signed announcement ends here: the form describes the slice but has no read callback and
  // no data part.
  if (!a.attachData) return;
  curl.SetReadCallback(a.args.get(), &ReadSliceData);
  if (a.dataPart) curl.AddFormFile(a.path, a.args.get(), std::max<int64_t>(a.sliceLength - a.sentBefore, 0));
}

void CUploadTransferThread::WriteJobFields(CVeloCURL& curl, const CUploadFileInfo& file,
                                           const std::string& publicKey) {
  AddJobFields(curl.formFields, options->GetPostDataMap(), file.GetPostData(), file.GetCustomValue());
  WritePublicKeyField(curl, publicKey);
}

void CUploadTransferThread::WritePublicKeyField(CVeloCURL& curl, const std::string& publicKey) {
  if (!publicKey.empty()) curl.AddFormFieldA(L"_public", publicKey, true);
}

// A false result does not mean that the record was filled: when the file or slice has left the
// job, error stays untouched. ExecuteSendAttachFile looks both up again before it treats the
// failure as the file's own.
bool CUploadTransferThread::SendAttachFile(const boost::shared_ptr<CUploadTransferItem>& item,
                                           TransferErrorInfo& error) {
  AttachAttempt a(item, error);
  if (!BeginAttachAttempt(a)) return false;
  if (!CheckAttachData(a)) {
    // A slice that fails its checks still sends the two notices that end a normal exchange, so
    // listeners hear of it either way.
    job.NotifyFileStatus(a.file);
    job.NotifySliceTransferred(a.file, a.slice);
    return false;
  }

  // Declared before the plan, whose callbacks refer to it and to the attempt; both outlive the
  // Send call below.
  bool jobEnding = false;
  TransferRequestPlan plan = MakeSlicePlan(L"attachFile", a.firstUrl, *a.file, jobEnding);
  // Its answer may hand out a storage URL, signed in its query.
  plan.answerHandsOutSignedUrls = true;
  plan.transportFailureSubject = [&a](const std::wstring& url) {
    return url + L"\t" + a.path + L"\tstartOffset: " + std::to_wstring(a.start + a.sentBefore) + L"\tendOffset: " +
           std::to_wstring(a.end);
  };
  plan.writeFields = [this, &a](CVeloCURL& curl, const std::string& publicKey, bool credentials) {
    WriteAttachFileFields(a, curl, publicKey, credentials);
  };
  // In libcurl a timeout of 0 sets no limit on the total time, which lets a large slice take as
  // long as it needs on a slow line. The low-speed timeout is what ends a stalled transfer.
  plan.prepare = [this](CVeloCURL& curl) {
    curl.SetTimeout(0);
    curl.SetLowSpeedTimeout(options->GetLowSpeedTimeoutSecond());
    curl.SetMaxSendSpeed(options->GetSessionLimitRate());
  };

  job.GetJobLog().Basic([&a] {
    return L"AttachFile\t" + a.path + L"\t" + std::to_wstring(a.size) + L"\tstartOffset: " +
           std::to_wstring(a.start + a.sentBefore) + L"\tendOffset: " + std::to_wstring(a.end) + L"\tUpload Start\r\n";
  });
  CTransferRequest request(job, httpClient);
  TransferAnswer answer;
  const bool sent = request.Send(plan, answer, error);
  // Comes before the answer is judged, because a refusal with code 9 waits a second in there and
  // the slice should not count as active during that wait.
  EndAttachAttempt(a);
  bool accepted = false;
  // When the job is ending, the failure counts as accepted and the error record is not filled.
  // FillAttachSendFailure returns false in every case; it is called for the record it writes.
  if (!sent)
    accepted = jobEnding || FillAttachSendFailure(a, answer);
  else if (!answer.parsed || !answer.codeRead) {
    request.FillScriptError(plan, answer, error, L"AttachFile", kAttachCodeBase);
    a.FileFields(answer.url);
  } else if (answer.code != 0) {
    if (CTransferRequest::IsCustomCode(answer.code)) {
      FillAttachRefusalHead(a, answer);
      request.FillCustomError(plan, answer, error);
      // Written again after FillCustomError, so the file's own fields are the ones that stand.
      a.FileFields(answer.url);
    } else {
      FillAttachRefusal(a, answer);
    }
  } else {
    accepted = KeepAttachAnswer(a, answer);
  }
  job.NotifyFileStatus(a.file);
  job.NotifySliceTransferred(a.file, a.slice);
  return accepted;
}

// Separates a transport error from a failure to read the local data. With a transport result of 0
// there is no libcurl text to add, so just the file's fields are set.
bool CUploadTransferThread::FillAttachSendFailure(AttachAttempt& a, const TransferAnswer& answer) {
  TransferErrorInfo& error = a.error;
  // The answer's URL may differ from the first one after a redirect; an empty one means that the
  // first URL is the best known.
  a.FileFields(answer.url.empty() ? a.firstUrl : answer.url);
  if (answer.transportResult == 0) return false;
  const std::wstring text = GetCurlErrorText(answer.transportResult);
  error.SetTitle(job.GetMessageText(L"ID_ERRTITLE_HTTP_CONNECT_DATA_FAIL"));
  if (a.args && a.args->readFailed)
    FillSliceReadFailure(error, job);
  else
    error.SetFlag1(true);
  error.SetDetail(text);
  return false;
}

void CUploadTransferThread::FillAttachRefusalHead(AttachAttempt& a, const TransferAnswer& answer) {
  a.error.SetCode(answer.code);
  a.FileFields(answer.url);
  // What the error record may keep of the answer: no storage signature.
  a.error.SetDetail(RedactSignedAnswerText(answer.Body()));
}

// The head stores the server's raw code, then the code is replaced by the based one: a 3 from the
// server is recorded as 50003.
void CUploadTransferThread::FillAttachRefusal(AttachAttempt& a, const TransferAnswer& answer) {
  FillAttachRefusalHead(a, answer);
  TransferErrorInfo& error = a.error;
  const int code = answer.code;
  const std::wstring recordedBody = RedactSignedAnswerText(answer.Body());
  error.SetType(L"AttachFile");
  error.SetCode(CTransferRequest::AddCodeBase(kAttachCodeBase, code));
  switch (code) {
    case 1:
    case 2: {
      const std::wstring text =
          job.GetMessageText(code == 1 ? L"ID_ERRTITLE_NOT_PATH_UPLOAD_ERROR" : L"ID_ERRTITLE_WRITE_UPLOAD_ERROR");
      error.SetTitle(text);
      error.SetMessage(text);
      error.MarkFlag4();
      return;
    }
    case 3:
      error.SetTitle(job.GetMessageText(L"ID_ERRTITLE_INTEGRITY_FAIL"));
      error.SetMessage(job.GetMessageText(L"ID_ERRMSG_INTEGRITY_FAIL"));
      error.SetFlag1(true);
      return;
    // Code 11 is a merge failure in a merged session; in a plain session it is reported like any
    // other script error.
    case 11:
      if (merged) {
        error.SetTitle(job.GetMessageText(L"ID_ERRTITLE_MERGE_FAIL"));
        error.SetMessage(recordedBody);
        error.SetFlag1(false);
        return;
      }
      error.SetTitle(job.GetMessageText(L"ID_ERRTITLE_SERVER_SCRIPT_ERROR"));
      error.SetMessage(recordedBody);
      return;
    case 9:
      // The server asked for a pause before the slice comes again; a
      // stop ends it at once.
      job.GetStopEvent().WaitFor(std::chrono::milliseconds(kServerBusyMilliseconds));
      // After the wait, code 9 gets the same record as an unlisted code.
      [[fallthrough]];
    default:
      error.SetTitle(job.GetMessageText(L"ID_ERRTITLE_SERVER_SCRIPT_ERROR"));
      error.SetMessage(recordedBody);
      // Codes 8 and 10 clear the flag; other codes in this branch leave it as it was.
      if (code == 8 || code == 10) error.SetFlag1(false);
      return;
  }
}

// The ETag is kept on both the slice and the file, there under the slice's start offset, before
// the slice is marked completed. Code that acts on the mark therefore finds the ETag in place. The
// item's file is closed because nothing more is read from it.
void CUploadTransferThread::MarkSliceStored(AttachAttempt& a, std::wstring etag) {
  a.slice->SetETag(etag);
  a.file->AddPartETag(a.start, etag);
  a.slice->SetTransferCompleted(true);
  a.slice->SetRequestTime(Now());
  a.item->CloseFile();
}

// Chooses by two things: whether the answer carries a storage URL, and whether a relay was used.
// No URL, or a URL by way of a relay, means that the slice is stored; a URL without a relay means
// that the bytes still have to be sent by PUT.
bool CUploadTransferThread::KeepAttachAnswer(AttachAttempt& a, const TransferAnswer& answer) {
  const AnswerTagMap& tags = answer.tags;
  const std::wstring presignedUrl = GetAnswerTag(tags, L"file_presignedurl");
  const auto& file = a.file;
  const auto& slice = a.slice;
  // Set even when empty, so a URL from an earlier answer does not stay on the slice for a later
  // try.
  slice->SetPresignedUrl(presignedUrl);
  if (presignedUrl.empty()) {
    // An announcement without a URL for a slice with bytes leaves the
    // slice unsent: its bytes went nowhere, and the PUT step reports the
    // missing URL.
    if (!merged && !a.attachData && a.sliceLength != 0) return true;
    MarkSliceStored(a, GetAnswerTag(tags, L"file_etag"));
    if (merged) {
      // The source files are completed first. They also get the upload-slice notice there, which
      // is why the merged slice itself sends just the general one.
      CompleteMergedSources(slice);
      job.NotifyFileStatus(file);
      job.NotifySliceCompleted(file, slice);
    } else {
      job.NotifySliceCompleted(file, slice);
      job.NotifyUploadSliceCompleted(file, slice);
    }
    return true;
  }
  if (!a.via.empty()) {
    std::wstring etag = GetAnswerTag(tags, L"file_etag");
    // Storage ETags often come in quotes; "abc" with its quotes is kept as plain abc.
    boost::algorithm::erase_all(etag, L"\"");
    MarkSliceStored(a, etag);
    // A merged slice's bytes went in the request itself, and the relay
    // took the slice: its source files are done as with a plain answer.
    if (merged) CompleteMergedSources(slice);
    job.NotifySliceCompleted(file, slice);
    return true;
  }
  const std::wstring blockId = GetAnswerTag(tags, L"file_blockid");
  if (!blockId.empty()) {
    // The block id takes the ETag's place for this part, on the file and on the slice, before the
    // PUT is made.
    file->AddPartETag(a.start, blockId);
    slice->SetETag(blockId);
  }
  // The plain slice is not marked completed here. Returning true lets ExecuteSendAttachFile go on
  // to the PUT, which uses the URL kept above.
  if (!merged) return true;
  // The merged slice stays unsent, and no PUT can follow: its bytes travel
  // only in attachFile. Sending it again would meet the same answer, so the
  // slice fails for good rather than leaving the stream waiting for it.
  TransferErrorInfo& error = a.error;
  // Recorded as 50011, the same code as a merge refusal from the server, and with the same title
  // and cleared flag, so both are handled alike.
  error.SetCode(CTransferRequest::AddCodeBase(kAttachCodeBase, 11));
  error.SetType(L"AttachFile");
  a.FileFields(answer.url);
  error.SetTitle(job.GetMessageText(L"ID_ERRTITLE_MERGE_FAIL"));
  error.SetMessage(L"A pre-signed URL cannot take a merged slice.");
  error.SetDetail(RedactSignedAnswerText(answer.Body()));
  error.SetFlag1(false);
  return false;
}
