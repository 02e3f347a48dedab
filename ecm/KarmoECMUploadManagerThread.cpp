/*
 * Mirrors an upload's folders on the ECM server before the file-list thread starts, then supplies
 * the ECM workers to the plain upload run. BeforeFileInfoThread calls CreateFolders, which breaks
 * the listed files' folder names and the chosen entries into levels and passes each level to
 * CreateFolder. That sends the folder request and then the authority setting, both through
 * SendForAnswer, and records the result in createdFolders, so overlapping trees cost no repeated
 * requests. Results are plain booleans in which true also covers a job that is ending, so a
 * cancelled run is not reported as a folder failure.
 */
#include "ecm/KarmoECMUploadManagerThread.h"

#include <boost/make_shared.hpp>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <boost/pointer_cast.hpp>
#include <boost/thread/locks.hpp>
#include <filesystem>
#include <optional>

#include "common/JsonValue.h"
#include "common/KarmoECMUploadInfo.h"
#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "common/SystemFileHelper.h"
#include "ecm/CreateKarmoECMUploadFileInfoThread.h"
#include "ecm/KarmoECMUploadScheduleThread.h"
#include "ecm/KarmoECMUploadTransferThread.h"
#include "ecm/EcmPaths.h"
#include "ecm/EcmRequest.h"
#include "platform/NamedPathStatus.h"
#include "request/VeloCURL.h"
#include "transfer/model/AdditionFileInfoQueue.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/TransferFileInfo.h"
#include "transfer/model/UploadPathNames.h"

namespace fs = std::filesystem;

namespace {

// The path goes in as UTF-8 bytes, and the walk turns entry paths back with Utf8ToWide; both
// conversions have to stay a matching pair or names outside ASCII would change on the way.
fs::path ToFsPath(const std::wstring& path) { return fs::path(WideToUtf8(path)); }

// The ECM settings of the job; empty ones when the job has none.
struct EcmSettings {
  std::string user;
  std::wstring regfolUrl;
  std::wstring authSettingUrl;
};

// Returns copies, so callers keep a steady set of values for the length of a request.
EcmSettings ReadEcmSettings(const CPropertyDataBase& options) {
  EcmSettings settings;
  if (const auto info = options.GetKarmoECMUploadInfo()) {
    settings.user = info->GetUser();
    settings.regfolUrl = info->GetRegfolUrl();
    settings.authSettingUrl = info->authSettingUrl;
  }
  return settings;
}

// Sends the exchange. Empty when a 2xx answer holding a JSON object came
// (in document); otherwise the call's result: true when the job ended
// meanwhile, false on a failure or an answer that is no JSON object.
std::optional<bool> SendForAnswer(CTransferManagerBaseThread& manager, const EcmExchange& exchange,
                                  WJsonDocument& document) {
  EcmAnswer answer;
  switch (SendEcmRequest(manager, exchange, answer)) {
    case EcmResult::kJobEnding:
      return true;
    case EcmResult::kFailed:
      return false;
    case EcmResult::kAnswered:
      break;
  }
  // Text such as "[]" parses without error, hence the separate object test: the callers go on to
  // look up members by name.
  document.Parse(answer.body.c_str());
  if (document.HasParseError() || !document.IsObject()) return false;
  // Callers test whether the optional holds a value, not the boolean inside it: an empty one means
  // "read the document", a held false means "give up".
  return std::nullopt;
}

// The match is exact: "success" or a missing text counts as failure.
bool IsSuccess(const WJsonValue& value) { return WJsonValueToWString(value, L"") == L"SUCCESS"; }

}  // namespace

CKarmoECMUploadManagerThread::CKarmoECMUploadManagerThread(boost::shared_ptr<CPropertyDataBase> options,
                                                           boost::shared_ptr<CFileInfoList> fileList,
                                                           boost::shared_ptr<CAdditionFileInfoQueue> additionQueue,
                                                           boost::shared_ptr<CAdditionFileInfoQueue> folderQueue,
                                                           boost::shared_ptr<CStringTable> messageTable)
    : CUploadManagerThread(std::move(options), std::move(fileList), std::move(additionQueue),
                           std::move(messageTable)),
      folderQueue(std::move(folderQueue)) {}

CKarmoECMUploadManagerThread::~CKarmoECMUploadManagerThread() {
  // The run calls this object's slots: it ends before the object does.
  Join();
}

bool CKarmoECMUploadManagerThread::CreateFileInfoThread() {
  boost::shared_ptr<CCreateKarmoECMUploadFileInfoThread> thread;
  {
    // Test and store share one lock, so a job never gets two file-list threads from here. The
    // local pointer keeps the thread alive for Run, which is called after the lock is released.
    boost::lock_guard<boost::mutex> lock(threadListLock);
    if (fileInfoThread) return false;
    thread = boost::make_shared<CCreateKarmoECMUploadFileInfoThread>(this, options);
    fileInfoThread = thread;
  }
  return thread->Run();
}

bool CKarmoECMUploadManagerThread::CreateScheduleThread() {
  // Holding stopLock shared keeps a holder of the exclusive lock from changing stopFlag between
  // the test and the store. Keep this order, stopLock before threadListLock, wherever both are
  // needed.
  boost::shared_lock<boost::shared_mutex> stop(stopLock);
  boost::lock_guard<boost::mutex> lock(threadListLock);
  if (stopFlag || scheduleThread) return false;
  scheduleThread =
      boost::make_shared<CKarmoECMUploadScheduleThread>(this, options, fileInfoList, &transferItemQueue);
  return true;
}

// The session gets this manager by reference as its job context and the same item queue the
// schedule was given, so it must not outlive the manager.
boost::shared_ptr<CTransferBaseThread> CKarmoECMUploadManagerThread::MakeSession(int32_t index) {
  return boost::make_shared<CKarmoECMUploadTransferThread>(index, *this, options, fileInfoList, &transferItemQueue);
}

// This and AfterTransferStart report success without sending anything and leave the error
// untouched, so the run goes on.
bool CKarmoECMUploadManagerThread::GetServerInfo(TransferErrorInfo&) { return true; }

bool CKarmoECMUploadManagerThread::AfterTransferStart(TransferErrorInfo&) { return true; }

void CKarmoECMUploadManagerThread::Stop(bool pause) {
  // First: the run may wait on the folder queue while it holds the lock
  // the base's stop takes.
  if (folderQueue) folderQueue->SetStop(true);
  CUploadManagerThread::Stop(pause);
}

bool CKarmoECMUploadManagerThread::BeforeFileInfoThread(TransferErrorInfo& error) {
  // CreateFolders answers true for a cancelled job as well, so the error below is recorded just
  // for a folder that could not be made.
  if (CreateFolders()) return true;
  GetJobLog().Basic([] { return L"Upload Error - CreateFolders Failed\r\n"; });
  const std::wstring text = GetMessageText(L"ID_ERRTITLE_WRITE_UPLOAD_ERROR");
  error.SetType(L"FileAccess");
  error.SetCode(20007);
  error.SetTitle(text);
  error.SetMessage(text);
  error.SetStep(L"CreateFolders");
  error.SetFlag1(false);
  RecordJobFailure(error);
  return false;
}

// Empty pieces are skipped, so doubled, leading or trailing backslashes do no harm. For "a\b" the
// first cut is 1 and gives "a", then from is 2, the cut is the length 3 and gives "a\b"; from
// becomes 4 and the loop ends. An empty name makes one pass, asks for nothing and returns true.
bool CKarmoECMUploadManagerThread::CreateFolderLevels(const std::wstring& folderName) {
  std::wstring path;
  size_t from = 0;
  while (from <= folderName.size()) {
    size_t cut = folderName.find(L'\\', from);
    if (cut == std::wstring::npos) cut = folderName.size();
    const std::wstring piece = folderName.substr(from, cut - from);
    from = cut + 1;
    if (piece.empty()) continue;
    path = path.empty() ? piece : path + L"\\" + piece;
    if (!CreateFolder(path)) return false;
  }
  return true;
}

bool CKarmoECMUploadManagerThread::CreateFolders() {
  if (IsCancel()) return true;
  // The folders of the files listed already.
  const size_t listed = fileInfoList->GetFileInfoCount();
  // The count was taken once, so files appended during this loop are not visited here. An entry
  // that is no CTransferFileInfo is passed over.
  for (size_t at = 0; at < listed; ++at) {
    if (IsCancel()) return true;
    const auto file = boost::dynamic_pointer_cast<CTransferFileInfo>(fileInfoList->GetFileInfoAt(static_cast<int>(at)));
    if (file && !CreateFolderLevels(file->GetFolderName())) return false;
  }
  // The chosen entries, when the page is handing them over now.
  if (!folderQueue || folderQueue->GetCount() <= 0) return true;
  // Once entered, the loop runs until an end mark, a stopped queue, a cancel or a failure. The
  // count test before it matters: with nothing queued, Pop could keep the run waiting for a page
  // that hands over no entries.
  for (;;) {
    if (IsCancel()) return true;
    // A stopped queue gives no record: nothing more comes, as after the
    // end mark.
    const boost::shared_ptr<CAdditionFileInfo> record = folderQueue->Pop();
    if (!record || record->isEndOfList) return true;
    if (!CreateEntryFolders(*record)) return false;
  }
}

// True means that the run may go on, also when the entry was left out on purpose; false comes from
// a folder level that could not be made. A chosen folder is walked with its sub-folders, a chosen
// file yields just the folder that holds it.
bool CKarmoECMUploadManagerThread::CreateEntryFolders(const CAdditionFileInfo& record) {
  const std::wstring local = NormalizeChosenPath(record.path);
  // Without a base folder the entry serves as its own base.
  const std::wstring base = record.baseFolder.empty() ? local : NormalizeChosenPath(record.baseFolder);
  const auto relative = [&](const std::wstring& path) { return UploadFolderName(base, path); };
  const auto* upload = dynamic_cast<const CAdditionUploadFileInfo*>(&record);
  // The check for files open elsewhere applies only to upload records that ask for it.
  const bool openCheck = upload && upload->checkAnotherProcess;
  // The entry is looked at and walked with the rights of the account that
  // named it; a look it may not make fails as a file-system error does. The
  // entry is reached as opening reaches it (platform/NamedPathStatus.h):
  // never through the kernel's links of /proc.
  const velo::platform::FileAccount reader =
      upload && upload->account ? *upload->account : velo::platform::FileAccount::Service();
  const auto look = [&](std::error_code& ec, auto call) { return velo::platform::LookAsAccount(reader, ec, call); };
  const auto line = [&](const std::wstring& text) {
    GetJobLog().Debug([&] { return L"CreateFolders - " + local + text + L"\r\n"; });
  };
  line(L" Start");

  // What a file-system failure leaves: the entry's own tests, then every
  // level of its folder.
  const auto fallBack = [&] {
    // Used when looking at the entry failed, so it does not rely on the entry's type. Levels made
    // before the failure stay, and asking for them again is answered from createdFolders.
    if (HasSystemAttribute(local, reader)) {
      line(L"\t" + local + L"\tSystem File");
      return true;
    }
    if (openCheck && IsFileLocked(local, reader)) {
      line(L"\t" + local + L"\tOpen Another Process");
      return true;
    }
    line(L"\t" + local);
    return CreateFolderLevels(relative(local));
  };

  std::error_code ec;
  const fs::path root = ToFsPath(local);
  // A false answer is not yet an error: control falls to the chosen-file part, whose existence
  // test looks again and tells a missing entry from a failing look.
  if (look(ec, [&] { return fs::is_directory(velo::platform::NamedStatus(root, ec)); })) {
    line(L"\troot");
    // The chosen folder comes before its contents, so it is mirrored even when it turns out to be
    // empty.
    if (!CreateFolderLevels(relative(local))) return false;
    const bool empty = look(ec, [&] { return velo::platform::NamedIsEmpty(root, ec); });
    if (ec) return fallBack();
    if (empty) {
      if (HasSystemAttribute(local, reader)) {
        line(L"\t" + local + L"\t" + LastPathComponent(local) + L"\tSystem File");
        return true;
      }
      line(L"\t" + local);
      return CreateFolderLevels(relative(ParentFolderOf(local)));
    }
    // With no options set, the walk does not descend into linked folders, and a folder it may not
    // open is an error instead of being skipped, which leads to fallBack.
    fs::recursive_directory_iterator walk =
        look(ec, [&] { return fs::recursive_directory_iterator(root, fs::directory_options::none, ec); });
    if (ec) return fallBack();
    const auto next = [&] {
      walk.increment(ec);
      return true;
    };
    for (const fs::recursive_directory_iterator end; walk != end; look(ec, next)) {
      // Catches an error that leaves the iterator short of the end.
      if (ec) return fallBack();
      if (IsCancel()) return true;
      const fs::directory_entry& entry = *walk;
      std::error_code entryError;
      // A link to a folder does not count as a sub-folder. A failed look at one entry has its own
      // error code, so it drops that entry and not the whole walk.
      const bool subFolder = look(entryError, [&] {
        return !entry.is_symlink(entryError) && entry.is_directory(entryError);
      });
      if (!subFolder) continue;
      const std::wstring folder = Utf8ToWide(entry.path().string());
      const std::wstring name = LastPathComponent(folder);
      if (HasSystemAttribute(folder, reader)) {
        line(L"\t" + folder + L"\t" + name + L"\tSystem File");
        continue;
      }
      line(L"\t" + folder);
      // The walk meets a parent before its children, so for "x\y" the level "x" is normally known
      // already and only "x\y" costs a request.
      if (!CreateFolderLevels(relative(folder))) return false;
    }
    // A failed increment turns the iterator into the end one, so the loop stops as if finished;
    // without this test a broken walk would pass for a complete one.
    if (ec) return fallBack();
    return true;
  }

  // A chosen file: its folders below the base, unless it is left out.
  if (!look(ec, [&] { return velo::platform::NamedExists(root, ec); })) return ec ? fallBack() : true;
  // A failed size look does not end the entry. It goes on with size 0, write time 0 and 1 as the
  // callback's last number, whereas a size truly read as 0 leaves the file out.
  const uintmax_t size = look(ec, [&] { return velo::platform::NamedFileSize(root, ec); });
  const bool sized = !ec;
  if (sized && size == 0) return true;
  if (HasSystemAttribute(local, reader)) {
    line(L"\tSystem File");
    return true;
  }
  if (openCheck && IsFileLocked(local, reader)) {
    line(L"\tOpen Another Process");
    return true;
  }
  line(L"");
  int64_t lastWrite = 0;
  if (sized) GetFileTimesW(local, nullptr, nullptr, &lastWrite, reader);
  std::wstring output;
  // A true answer from the callback ends the entry here, with no folder made by this method.
  if (record.CallFolderCallback(record.url, local, LastPathComponent(local), std::wstring(), sized ? size : 0,
                                sized ? lastWrite : 0, sized ? 0 : 1, output))
    return true;
  if (!IsFileReadable(local, reader) || record.baseFolder.empty()) return true;
  return CreateFolderLevels(relative(ParentFolderOf(local)));
}

// CreateFolder keeps folderLock during its requests, so this may wait for an answer from the
// server. The mutex is not recursive: never call it from code that CreateFolder runs.
bool CKarmoECMUploadManagerThread::IsFolderCreated(const std::wstring& serverPath) {
  boost::lock_guard<boost::mutex> lock(folderLock);
  return createdFolders.count(serverPath) > 0;
}

bool CKarmoECMUploadManagerThread::CreateFolder(const std::wstring& path) {
  // Held across the requests: two callers never ask for one folder at once.
  boost::lock_guard<boost::mutex> lock(folderLock);
  if (path.empty()) return true;
  const std::wstring serverPath = EcmServerPath(options->GetRootPath(), options->GetSubDir(), path);
  // Keys are full server paths compared by exact text, so "Docs" and "docs" are two folders here.
  if (createdFolders.count(serverPath) > 0) return true;

  const EcmSettings settings = ReadEcmSettings(*options);
  const std::map<std::wstring, std::wstring> postData = options->GetPostDataMap();
  WriteTransferLog(1, 1, L"CreateFolder\t" + path + L" - Upload\r\n");
  EcmExchange exchange;
  exchange.name = L"CreateFolder";
  exchange.subject = path;
  exchange.url = settings.regfolUrl;
  // The lambda refers to locals of this call, so the exchange must not be kept beyond it. The url
  // field carries the address handed in for the attempt, not the one stored in the exchange.
  exchange.writeFields = [&](CVeloCURL& client, const std::wstring& attemptUrl) {
    client.AddFormFieldA(L"user", settings.user, true);
    client.AddFormFieldA(L"userId", settings.user, true);
    client.AddFormField(true, L"path", serverPath);
    client.AddFormField(true, L"url", attemptUrl);
    client.AddFormFields(postData, true);
  };
  WJsonDocument document;
  if (const std::optional<bool> done = SendForAnswer(*this, exchange, document)) return *done;
  if (!IsSuccess(WJsonMember(document, L"status"))) return false;
  // A "SUCCESS" without a folder ID is still a failure, since the authority setting needs the ID.
  const std::string folderId = WJsonValueToString(WJsonMember(WJsonMember(document, L"data"), L"folderId"), "");
  if (folderId.empty()) return false;
  if (!GetAuthSetting("C", folderId)) return false;
  // Comes after the authority setting: when that returns false, the folder stays unrecorded and a
  // later call sends both requests again.
  createdFolders.insert(serverPath);
  return true;
}

bool CKarmoECMUploadManagerThread::GetAuthSetting(const std::string& action, const std::string& folderId) {
  const EcmSettings settings = ReadEcmSettings(*options);
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  // The writer escapes quotes and backslashes in the values. Action "C", folder "77" and user "u1"
  // give {"actType":"C","folderId":"77","userId":"u1"}.
  writer.StartObject();
  writer.Key("actType");
  writer.String(action.c_str(), static_cast<rapidjson::SizeType>(action.size()));
  writer.Key("folderId");
  writer.String(folderId.c_str(), static_cast<rapidjson::SizeType>(folderId.size()));
  writer.Key("userId");
  writer.String(settings.user.c_str(), static_cast<rapidjson::SizeType>(settings.user.size()));
  writer.EndObject();
  const std::string body(buffer.GetString(), buffer.GetSize());

  WriteTransferLog(1, 1, Utf8ToWide("GetAuthSetting\t" + folderId + "\r\n"));
  EcmExchange exchange;
  exchange.name = L"GetAuthSetting";
  exchange.subject = Utf8ToWide(folderId);
  exchange.url = settings.authSettingUrl;
  exchange.jsonBody = true;
  // The one nameless field is the whole body, sent as it is: the server
  // reads the JSON text its content type announces.
  exchange.writeFields = [&](CVeloCURL& client, const std::wstring&) { client.AddFormFieldA(L"", body, false); };
  WJsonDocument document;
  if (const std::optional<bool> done = SendForAnswer(*this, exchange, document)) return *done;
  // Here the status sits inside data, as in {"data":{"status":"SUCCESS"}}, while the folder answer
  // has it at the top level beside data.
  const WJsonValue& data = WJsonMember(document, L"data");
  if (data.IsNull()) return false;
  return IsSuccess(WJsonMember(data, L"status"));
}
