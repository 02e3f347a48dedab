// getFileInfo: the schedule announces each file to the transfer server once
// before its slices; a small file travels whole inside the request.
#include <algorithm>
#include <boost/algorithm/string/case_conv.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/pointer_cast.hpp>
#include <memory>

#include "common/FileChecksum.h"
#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "request/VeloCURL.h"
#include "transfer/job/JobLog.h"
#include "transfer/job/TransferRequest.h"
#include "transfer/model/EncryptFileInfo.h"
#include "transfer/model/FileSlice.h"
#include "transfer/model/TransferErrorInfo.h"
#include "transfer/model/TransferItem.h"
#include "transfer/model/UploadFileInfo.h"
#include "transfer/upload/SliceEventArgs.h"
#include "transfer/upload/UploadRequestParts.h"
#include "transfer/upload/UploadScheduleThread.h"

namespace {

// Server refusals of getFileInfo carry this plus the server's code.
constexpr int32_t kFileInfoCodeBase = 40000;
// Largest getFileInfo answer: its resume record lists a file's slices
// (about 150 bytes each), so 4 MiB holds some 28,000 of them.
constexpr uint64_t kMaxFileInfoAnswerBytes = 4 * 1024 * 1024;
// Code of a merged stream whose server path could not be made.
constexpr int32_t kMergedPathRefusal = 20007;

struct RefusalRow {
  int code;
  const wchar_t* line;  // after "getFileInfo\t" + path (codes 7 to 9: after the path)
  const wchar_t* text;  // title and message; null: the message-table text below
};

const RefusalRow kRefusals[] = {
    {1, L"\t Create Upload File Path Error\r\n", nullptr},
    {2, L"\tcheck file info fail\r\n", L"check file info fail"},
    {3, L"\tcheck file integrity fail\r\n", L"check file integrity fail"},
    {4, L"\tcheck decrypt file fail\r\n", L"check decrypt file fail"},
    {6, L"\tdecrypt file fail\r\n", L"decrypt file fail"},
};

// One getFileInfo of one file: the small file it may carry, its fields,
// its refusals and what the accepted answer leaves on the file. Lives on
// the worker's stack for one SendGetFileInfo; the plan it makes refers to
// it, so it outlives every send of that plan.
class FileInfoExchange : private ScheduleFileExchange {
 public:
  FileInfoExchange(const CPropertyDataBase& options, CJobContext& job, bool merged,
                   const boost::shared_ptr<CUploadFileInfo>& file, TransferErrorInfo& error)
      : ScheduleFileExchange(options, job, merged, file, error),
        name(file->GetFileName()),
        // The merged stream is announced before anything is packed into it.
        size(merged ? 0 : file->GetFileSize()) {}

  // Whether the whole file may travel inside the request.
  bool MayAttachFile() const {
    const int64_t attachSize = options.GetAttachFileSize();
    return !merged && !file->IsFolder() && attachSize >= 0 && size <= attachSize && !options.IsPreSignedUrl();
  }
  // The attached file's item and slice (both empty: none); its data must
  // be open and its integrity value made: false with the record filled.
  bool Attach(const boost::shared_ptr<CVeloCURL>& client, boost::shared_ptr<CUploadTransferItem> item,
              boost::shared_ptr<CFileSlice> slice);
  TransferRequestPlan MakePlan();
  // The log line and the file's start time, before the send.
  void BeginSend() const;
  // The failures' common fields.
  void FileFields(const std::wstring& requestUrl) const;
  // After the send, whatever its end: the data no longer counts as in flight.
  void EndSend() const {
    if (args && args->dataStarted) job.DecreaseActiveTransferCount();
  }
  // A failed request: an attached slice is looked at again at the next
  // schedule.
  void RescanAttachedSlices() const {
    if (item) file->SetRescanSlices(true);
  }
  // A refusal (code not 0): the record filled; retry set for code 7.
  void FillRefusal(CTransferRequest& request, const TransferRequestPlan& plan, const TransferAnswer& answer,
                   bool& retry) const;
  // The accepted answer's values go into the file record; resumeInfo gets
  // the server's resume text.
  void KeepAnswer(TransferAnswer& answer, std::string& resumeInfo) const;

  const std::wstring& Url() const { return firstUrl; }

 private:
  void WriteFields(CVeloCURL& curl, const std::string& publicKey) const;
  void WriteAttachedFileFields(CVeloCURL& curl) const;
  // A redirected pass sends the attached file again from its start.
  void RewindAttachedFile() const;
  // The attached slice is done: counted and reported as sent.
  void FinishAttachedFile() const;

  const std::wstring name;
  const int64_t size;
  // The attached small file, when there is one.
  boost::shared_ptr<CUploadTransferItem> item;
  boost::shared_ptr<CFileSlice> slice;
  std::wstring dataPath;
  int64_t dataSize = 0;
  std::wstring crc32, md5;
  std::unique_ptr<SliceEventArgs> args;
};

void FileInfoExchange::FileFields(const std::wstring& requestUrl) const {
  error.SetFileName(name);
  error.SetTextA(file->GetUniqueId());
  error.SetUrl(requestUrl);
  error.SetExtra(path);
  error.SetStep(L"getFileInfo");
}

bool FileInfoExchange::Attach(const boost::shared_ptr<CVeloCURL>& client,
                              boost::shared_ptr<CUploadTransferItem> attachedItem,
                              boost::shared_ptr<CFileSlice> attachedSlice) {
  if (attachedItem && attachedSlice) {
    item = std::move(attachedItem);
    slice = std::move(attachedSlice);
  }
  dataPath = path;
  dataSize = size;
  velo::platform::FileAccount reader = file->GetSourceAccount();
  if (item) {
    if (file->IsCrypt()) {
      if (const auto* encrypted = dynamic_cast<const CEncryptFileInfo*>(file.get()))
        dataSize = encrypted->GetEncryptFileSize();
      // The encrypted data is the service's own file.
      if (const auto encryptSlice = boost::dynamic_pointer_cast<CEncryptFileSlice>(slice)) {
        dataPath = encryptSlice->GetEncryptFilePath();
        reader = velo::platform::FileAccount::Service();
      }
    }
    std::wstring opened;
    if (!options.IsDisableClientIO() && item->GetFileHandle(opened) == -1) {
      FillFileAccessError(error, job, 20001, L"getFileInfo IsOpen");
      error.SetUrl(firstUrl);
      error.SetExtra(path);
      return false;
    }
    std::wstring kind = options.GetIntegritySlice();
    if (!kind.empty()) {
      boost::algorithm::to_lower(kind);
      const CFileChecksum checksum(dataPath, reader);
      if (kind == L"crc32") crc32 = checksum.GetCrc32(0, 0);
      if (kind == L"md5") md5 = checksum.GetMd5(0, 0);
      if (crc32.empty() && md5.empty()) {
        FillIntegrityDataError(error, job, kFileInfoCodeBase + 13);
        FileFields(firstUrl);
        return false;
      }
    }
  }
  args = std::make_unique<SliceEventArgs>(&job, client, file, slice, item, options.IsDisableClientIO());
  return true;
}

TransferRequestPlan FileInfoExchange::MakePlan() {
  TransferRequestPlan plan;
  plan.action = L"getFileInfo";
  plan.logName = L"sendGetFileInfo";
  plan.url = firstUrl;
  plan.errorCategory = L"GetFileInfo";
  plan.logPath = path;
  plan.publicKeyAnswer = options.IsEncryptMetaData() && options.IsEncryptMetaDataV2();
  // The answer carries the server's resume record, held and parsed whole.
  plan.maxAnswerBytes = kMaxFileInfoAnswerBytes;
  // The hook stays on the worker's client after this exchange: it holds
  // the job, which outlives the client, not the exchange.
  plan.stopRequested = [stopJob = &job] { return stopJob->IsCancel() || stopJob->IsError(); };
  plan.writeFields = [this](CVeloCURL& curl, const std::string& publicKey, bool) { WriteFields(curl, publicKey); };
  plan.prepare = [this](CVeloCURL& curl) {
    SetFileRequestTimeouts(curl, options.GetSocketTimeout(static_cast<uint64_t>(std::max<int64_t>(size, 0))));
    if (!item) return;
    curl.SetTimeout(0);
    curl.SetLowSpeedTimeout(options.GetLowSpeedTimeoutSecond());
    curl.SetMaxSendSpeed(options.GetSessionLimitRate());
    RewindAttachedFile();
  };
  return plan;
}

void FileInfoExchange::WriteFields(CVeloCURL& curl, const std::string& publicKey) const {
  const auto add = [&](const wchar_t* field, const std::wstring& value) { curl.AddFormField(true, field, value); };
  add(L"_action", L"getFileInfo");
  add(L"_velotra", L"MultiSessionUpload");
  curl.AddFormFieldA(L"_product", options.GetTransferName(), true);
  add(L"_orig_filename", name);
  curl.AddFormFieldA(L"_unique_filename", file->GetTempFileName(), true);
  add(L"_filesize", std::to_wstring(size));
  add(L"_folder", file->GetFolderName());
  add(L"_clientpath", options.IsHideClientPath() ? std::wstring() : path);
  add(L"_compressed", L"0");
  add(L"_rootPath", options.GetRootPath());
  add(L"_subdir", options.GetSubDir());
  add(L"_encrypt", file->IsCrypt() ? L"1" : L"0");
  if (merged) add(L"_merge", L"1");
  curl.AddFormFieldA(L"_transferId", options.GetTransferId(), true);
  add(L"_slice_transfer", file->IsUsePresignedUrl() ? L"1" : L"0");
  curl.AddFormFieldA(L"_fileId", file->GetUniqueId(), true);
  if (!via.empty()) add(L"_destination", file->GetUrl(0));
  if (!file->GetUploadId().empty()) add(L"_uploadId", file->GetUploadId());
  add(L"_duplicationFile", std::to_wstring(static_cast<int>(options.GetDuplicationFile())));
  if (!file->GetNewFileName().empty()) add(L"_newname", file->GetNewFileName());
  if (options.IsDisableServerIO()) add(L"_disableIO", L"1");
  if (!merged) add(L"_empty_folder", file->IsFolder() ? L"1" : L"0");
  curl.AddFormFields(options.GetPostDataMap(), true);
  curl.AddFormFields(file->GetPostData(), true);
  if (item) WriteAttachedFileFields(curl);
  if (!publicKey.empty()) curl.AddFormFieldA(L"_public", publicKey, true);
}

void FileInfoExchange::WriteAttachedFileFields(CVeloCURL& curl) const {
  const auto add = [&](const wchar_t* field, const std::wstring& value) { curl.AddFormField(true, field, value); };
  if (file->IsCrypt()) {
    add(L"_encryptFileSize", std::to_wstring(dataSize));
    add(L"_encrypt", L"1");
  }
  add(L"_isAttachFile", L"1");
  curl.SetReadCallback(args.get(), &ReadSliceData);
  curl.AddFormFile(dataPath, args.get(), dataSize);
  if (!options.GetIntegritySlice().empty()) {
    add(L"_crc32", crc32);
    add(L"_md5", md5);
  }
}

void FileInfoExchange::RewindAttachedFile() const {
  if (args->sentBytes == 0) return;
  slice->SubtractTotalTransferBytes(static_cast<int64_t>(args->sentBytes));
  slice->SetTransferBytes(0);
  file->SubtractTransferBytes(args->sentBytes);
  job.SubtractTransferredBytes(args->sentBytes);
  args->sentBytes = 0;
  item->Seek(slice->GetTransferStartOffset(), 0);
}

void FileInfoExchange::BeginSend() const {
  job.GetJobLog().Basic([&] {
    return L"getFileInfo\t" + firstUrl + L"\t" + path + L"\t" + (merged ? L"" : std::to_wstring(size) + L"\t") +
           (file->IsCrypt() ? L"security" : L"") + L"\r\n";
  });
  file->SetStartTime(boost::posix_time::microsec_clock::universal_time());
}

void FileInfoExchange::FillRefusal(CTransferRequest& request, const TransferRequestPlan& plan,
                                   const TransferAnswer& answer, bool& retry) const {
  const int code = answer.code;
  const CJobLog& log = job.GetJobLog();
  error.SetUrl(answer.url);
  error.SetExtra(path);
  error.SetDetail(answer.Body());
  error.SetStep(L"getFileInfo");
  error.SetFileName(name);
  error.SetTextA(file->GetUniqueId());
  if (code == 7) {
    log.Basic([&] { return path + L"\tgetFileInfo Failed (ViaDownload Wait)\r\n"; });
    retry = true;
    return;
  }
  if (CTransferRequest::IsCustomCode(code)) {
    request.FillCustomError(plan, answer, error);
    FileFields(answer.url);
    return;
  }
  for (const RefusalRow& row : kRefusals) {
    if (row.code != code) continue;
    log.Basic([&] { return L"getFileInfo\t" + path + row.line; });
    const std::wstring text = row.text ? row.text : job.GetMessageText(L"ID_ERRTITLE_WRITE_UPLOAD_ERROR");
    error.SetType(L"GetFileInfo");
    error.SetTitle(text);
    error.SetMessage(text);
    error.SetCode(kFileInfoCodeBase + code);
    // The merged stream's place on the server could not be made.
    if (merged && code == 1) {
      error.SetType(L"FileAccess");
      error.SetCode(kMergedPathRefusal);
    }
    if (code == 1) error.SetFlag1(true);
    return;
  }
  if (code == 8 || code == 9) {
    log.Basic([&] {
      return path + (code == 8 ? L"\tgetFileInfo Failed (ViaDownload Error)\r\n"
                               : L"\tgetFileInfo Failed (uploadId Error)\r\n");
    });
    error.SetType(L"GetFileInfo");
    error.SetTitle(job.GetMessageText(L"ID_ERRTITLE_SERVER_SCRIPT_ERROR"));
    error.SetCode(kFileInfoCodeBase + code);
    error.SetMessage(answer.Body());
    error.SetFlag1(false);
    return;
  }
  request.FillScriptError(plan, answer, error, L"GetFileInfo", CTransferRequest::AddCodeBase(kFileInfoCodeBase, code));
  FileFields(answer.url);
}

void FileInfoExchange::KeepAnswer(TransferAnswer& answer, std::string& resumeInfo) const {
  // The answer's values go into the file record as a whole; a tag the
  // answer leaves out reads as empty, so a server that names no
  // "file_neednewupload" lets the file go on from its resume record.
  const auto tag = [&](const wchar_t* tagName) { return GetAnswerTag(answer.tags, tagName); };
  // An empty name would leave the file nameless for its slices and close:
  // the name it was announced with stays.
  if (const std::wstring origName = tag(L"file_origfilename"); !origName.empty()) file->SetFileName(origName);
  file->SetNewFileName(tag(L"file_savefilename"));
  file->SetServerFilePath(tag(L"file_savepath"));
  file->SetNeedNewTransfer(tag(L"file_neednewupload") == L"1");
  file->SetSkip(tag(L"file_skip") == L"1");
  try {
    file->SetCustomValue(tag(L"file_customvalue"));
  } catch (...) {
    job.GetJobLog().Basic([&] { return L"getFileInfo\t" + path + L"\tfile_customvalue is not readable\r\n"; });
  }
  file->SetMrtInfo(tag(L"mrt_customvalue"));
  file->SetRedirectPort(tag(L"redirect_port"));
  file->SetUploadId(tag(L"file_uploadid"));
  file->SetSaveFolderTree(tag(L"file_savefoldertree") != L"false");
  // The record can be most of the answer: taken out as it is held, once.
  resumeInfo = TakeAnswerTagUtf8(answer.tags, L"file_resumeinfo");

  std::wstring host = tag(L"server_host"), id = tag(L"server_id"), group = tag(L"server_groupid");
  if (!options.GetServerHost().empty() || !options.GetServerId().empty() || !options.GetServerGroupId().empty()) {
    host = options.GetServerHost();
    id = options.GetServerId();
    group = options.GetServerGroupId();
  }
  job.PostFileNotice(file, host, id, group, tag(L"server_latitude"), tag(L"server_longitude"), true);
  if (item) FinishAttachedFile();
}

void FileInfoExchange::FinishAttachedFile() const {
  if (file->IsCrypt() && !file->IsFolder() && size > 0)
    if (const auto encryptItem = boost::dynamic_pointer_cast<CEncryptTransferItem>(item)) encryptItem->RemoveTempFile();
  slice->SetAssigned(true);
  slice->SetTransferCompleted(true);
  file->SetRescanSlices(false);
  file->SetNeedNewTransfer(false);
  job.NotifyFileStatus(file);
  job.NotifyFileProgress(file);
  job.NotifyUploadSliceCompleted(file, slice);
}

}  // namespace

bool CUploadScheduleThread::SendGetFileInfo(const boost::shared_ptr<CVeloCURL>& client,
                                            const boost::shared_ptr<CUploadFileInfo>& file, std::string& resumeInfo,
                                            TransferErrorInfo& error, bool& retry) {
  FileInfoExchange announce(*options, *job, merged, file, error);
  // Small-file attach: the whole file inside this request.
  boost::shared_ptr<CUploadTransferItem> item;
  boost::shared_ptr<CFileSlice> slice;
  if (announce.MayAttachFile()) {
    bool lastSlice = true;
    bool openFailed = false;
    item = boost::dynamic_pointer_cast<CUploadTransferItem>(ScheduleFile(file, slice, lastSlice, openFailed));
    if (openFailed)
      JobLog().Basic(
          [&] { return L"getFileInfo\t" + announce.Url() + L"\t" + file->GetFilePath() + L"\topenFile Error\r\n"; });
  }
  if (!announce.Attach(client, item, slice)) return false;
  const TransferRequestPlan plan = announce.MakePlan();
  announce.BeginSend();

  CTransferRequest request(*job, client);
  TransferAnswer answer;
  const bool sent = request.Send(plan, answer, error);
  announce.EndSend();
  if (!sent) {
    announce.RescanAttachedSlices();
    announce.FileFields(answer.url.empty() ? announce.Url() : answer.url);
    return false;
  }
  if (!answer.parsed || !answer.codeRead) {
    announce.RescanAttachedSlices();
    request.FillScriptError(plan, answer, error, L"GetFileInfo", kFileInfoCodeBase);
    announce.FileFields(answer.url);
    return false;
  }
  if (answer.code != 0) {
    announce.RescanAttachedSlices();
    announce.FillRefusal(request, plan, answer, retry);
    return false;
  }
  announce.KeepAnswer(answer, resumeInfo);
  return true;
}
