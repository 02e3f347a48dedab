#include "transfer/upload/CreateUploadFileInfoThread.h"

#include <boost/pointer_cast.hpp>
#include <cwctype>
#include <filesystem>
#include <system_error>

#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "common/SystemFileHelper.h"
#include "common/UuidHelper.h"
#include "platform/NamedPathStatus.h"
#include "transfer/job/JobContext.h"
#include "transfer/job/JobLog.h"
#include "transfer/model/AdditionFileInfo.h"
#include "transfer/model/AdditionFileInfoQueue.h"
#include "transfer/model/EncryptFileInfo.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/UploadFileInfo.h"
#include "transfer/model/UploadPathNames.h"

namespace fs = std::filesystem;

namespace {

fs::path ToFsPath(const std::wstring& path) { return fs::path(WideToUtf8(path)); }

}  // namespace

// Lists one addition record. Each step returns false when Entry must
// return at once (the job stopped, or a limit ended the list). Every look
// at the disk is made with the rights of the record's account.
class CCreateUploadFileInfoThread::Lister {
 public:
  Lister(CCreateUploadFileInfoThread& thread, const boost::shared_ptr<CAdditionFileInfo>& held,
         const CAdditionUploadFileInfo& record)
      : thread(thread),
        job(*thread.job),
        held(held),
        record(record),
        account(record.account ? *record.account : velo::platform::FileAccount::Service()) {}

  bool Run() {
    root = NormalizeChosenPath(record.path);
    job.GetJobLog().Debug([&] { return thread.rules.linePrefix + root + L" Start\r\n"; });
    base = record.baseFolder.empty() ? root : NormalizeChosenPath(record.baseFolder);
    if (record.useParentOfBase) base = ParentFolderOf(base);

    const fs::path rootPath = ToFsPath(root);
    std::error_code ec;
    // Each look is at the entry that opening the path reaches: never
    // through the kernel's links of /proc, whose entries are the service's
    // own (its open files, its folders), nor onto /proc.
    const fs::file_status status = As(ec, [&] { return velo::platform::NamedStatus(rootPath, ec); });
    if (ec && ec != std::errc::no_such_file_or_directory) return RootFailed(ec);
    if (fs::is_directory(status)) {
      const bool empty = As(ec, [&] { return velo::platform::NamedIsEmpty(rootPath, ec); });
      if (ec) return RootFailed(ec);
      if (empty) {
        RecordFolder(root, LastPathComponent(root), UploadFolderName(base, ParentFolderOf(root)));
        return true;
      }
      return Walk(rootPath);
    }
    if (fs::exists(status)) RootFile();
    return true;
  }

 private:
  std::wstring Line(const std::wstring& rest) const { return thread.rules.linePrefix + root + rest; }

  // Runs a look at the disk with the account's rights; one the account may
  // not make reads as permission denied in ec.
  template <class Look>
  auto As(std::error_code& ec, Look look) const -> decltype(look()) {
    return velo::platform::LookAsAccount(account, ec, look);
  }

  // Before each walked entry: the stop flag, the file list's limits, the
  // pending-file hold.
  bool BeforeEntry() {
    if (thread.IsStop()) {
      thread.PutBack(held);
      return false;
    }
    if (thread.LimitExceeded()) {
      if (thread.rules.endListOnLimitInWalk)
        thread.EndOnLimit();
      else
        thread.SetInWork(false);
      return false;
    }
    // Held back while too many files wait in the schedule: the wait ends
    // as soon as the schedule has taken enough of them, or on a stop.
    if (thread.WaitForScheduleRoom()) return true;
    thread.PutBack(held);
    return false;
  }

  bool Walk(const fs::path& folder) {
    CAccountWalkBudget::Share& share = thread.WalkShare(CAccountWalkBudget::OwnerOf(account));
    uint64_t counted = 0;
    if (!share.Owner().empty()) {
      // The tree is counted before any of it is handed on: a tree the
      // account may not walk whole is not sent in part.
      const CAccountWalkBudget::TreeCount count =
          CAccountWalkBudget::CountTree(folder.string(), account, CAccountWalkBudget::kMaxEntriesPerAccount);
      if (count.timedOut)
        return OverWalkBound(L"not counted within " + std::to_wstring(CAccountWalkBudget::kMaxCountTime.count()) +
                             L" s");
      if (!count.complete || !share.Take(count.entries)) return OverWalkBound(WalkBoundText());
      counted = count.entries;
    }
    uint64_t walked = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it =
        As(ec, [&] { return fs::recursive_directory_iterator(folder, fs::directory_options::none, ec); });
    if (ec) return RootFailed(ec);
    for (const fs::recursive_directory_iterator end; it != end;) {
      if (!BeforeEntry()) return false;
      // A tree that grew since it was counted takes its new entries too.
      if (++walked > counted && !share.Take(1)) return OverWalkBound(WalkBoundText());
      VisitEntry(it->path());
      As(ec, [&] {
        it.increment(ec);
        return true;
      });
      if (ec) return RootFailed(ec);
    }
    return true;
  }

  void VisitEntry(const fs::path& entryPath) {
    const std::wstring full = Utf8ToWide(entryPath.string());
    const std::wstring name = Utf8ToWide(entryPath.filename().string());
    const std::wstring folderName = UploadFolderName(base, ParentFolderOf(full));
    std::error_code ec;
    // A link counts as what it points to: a link to a folder is a folder,
    // which the walk does not enter.
    const fs::file_status status = As(ec, [&] { return velo::platform::NamedStatus(entryPath, ec); });
    if (ec) return LogEntryError(full, name, ec);
    if (fs::is_directory(status)) {
      const bool empty = As(ec, [&] { return velo::platform::NamedIsEmpty(entryPath, ec); });
      if (ec) return LogEntryError(full, name, ec);
      if (!empty) return;
      if (HasSystemAttribute(full, account)) {
        job.GetJobLog().Debug([&] { return Line(L"\t" + full + L"\t" + name + L"\tSystem File\r\n"); });
        return;
      }
      RecordFolder(full, name, folderName);
      return;
    }
    const uintmax_t size = As(ec, [&] { return velo::platform::NamedFileSize(entryPath, ec); });
    if (ec) return LogEntryError(full, name, ec);
    if (size == 0 && thread.rules.skipEmptyFiles) return;
    if (HasSystemAttribute(full, account)) {
      job.GetJobLog().Debug([&] { return Line(L"\t" + full + L"\t" + name + L"\tSystem File\r\n"); });
      return;
    }
    if (record.checkAnotherProcess && IsFileLocked(full, account)) {
      job.GetJobLog().Debug([&] { return Line(L"\t" + full + L"\t" + name + L"\tOpen Another Process\r\n"); });
      return;
    }
    job.GetJobLog().Debug([&] { return Line(L"\t" + full + L"\t" + name + L"\r\n"); });
    int64_t lastWrite = 0;
    GetFileTimesW(full, nullptr, nullptr, &lastWrite, account);
    std::wstring integrity;
    if (record.CallFileCheck(record.url, full, name, folderName, size, lastWrite, 0, integrity)) return;
    if (!Readable(full)) return;
    AddFile(full, name, folderName, static_cast<int64_t>(size), integrity, false);
  }

  static std::wstring WalkBoundText() {
    return L"more than " + std::to_wstring(CAccountWalkBudget::kMaxEntriesPerAccount) +
           L" entries in the account's walks";
  }

  // The walk passed its account's bound: the list ends as one past its
  // file count, and the job with the file-count error.
  bool OverWalkBound(const std::wstring& why) {
    job.GetJobLog().Basic([&] { return Line(L"\tnot walked: " + why + L"\r\n"); });
    if (const boost::shared_ptr<CFileInfoList> list = job.GetFileList()) {
      list->isFileCountExceeded = true;
      list->isLimitExceeded = true;
    }
    if (thread.rules.endListOnLimitInWalk)
      thread.EndOnLimit();
    else
      thread.SetInWork(false);
    return false;
  }

  
  void LogEntryError(const std::wstring& full, const std::wstring& name, const std::error_code& ec) {
    NoteShortage(ec);
    job.GetJobLog().Debug([&] { return Line(L"\t" + full + L"\t" + name + L"\tfilesystem error\r\n"); });
  }

  // Whether a file may be listed: the account can read it. One the service
  // could not look at (out of descriptors or memory) is not left out as an
  // unreadable one is: the list's listing failed, and its job ends in error.
  bool Readable(const std::wstring& file) {
    const velo::platform::ProbeAnswer answer = ProbeFileReadable(file, account);
    if (answer == velo::platform::ProbeAnswer::kUnknown) MarkListingFailed();
    return answer == velo::platform::ProbeAnswer::kYes;
  }
  void NoteShortage(const std::error_code& ec) {
    if (ec && velo::platform::IsResourceShortage(ec.value())) MarkListingFailed();
  }
  void MarkListingFailed() {
    if (const boost::shared_ptr<CFileInfoList> list = job.GetFileList()) list->isListingFailed = true;
  }

  // A chosen single file. Its folder name is only set against a given base.
  void RootFile() {
    const std::wstring name = LastPathComponent(root);
    const std::wstring folderName =
        record.baseFolder.empty() ? std::wstring() : UploadFolderName(base, ParentFolderOf(root));
    std::error_code ec;
    const uintmax_t size = As(ec, [&] { return velo::platform::NamedFileSize(ToFsPath(root), ec); });
    if (!ec && size == 0 && thread.rules.skipEmptyFiles) return;
    if (HasSystemAttribute(root, account)) {
      job.GetJobLog().Debug([&] { return Line(L"\tSystem File\r\n"); });
      return;
    }
    if (record.checkAnotherProcess && IsFileLocked(root, account)) {
      job.GetJobLog().Debug([&] { return Line(L"\tOpen Another Process\r\n"); });
      return;
    }
    job.GetJobLog().Debug([&] { return Line(L"\r\n"); });
    std::wstring integrity;
    if (ec) {
      // The size could not be read: the file is still offered, to be
      // passed over by the schedule, so the job reports it.
      if (record.CallFileCheck(record.url, root, name, std::wstring(), 0, 0, 1, integrity)) return;
      if (!Readable(root)) return;
      AddFile(root, name, folderName, 0, integrity, true);
      return;
    }
    int64_t lastWrite = 0;
    GetFileTimesW(root, nullptr, nullptr, &lastWrite, account);
    if (record.CallFileCheck(record.url, root, name, std::wstring(), size, lastWrite, 0, integrity)) return;
    if (!Readable(root)) return;
    AddFile(root, name, folderName, static_cast<int64_t>(size), integrity, false);
  }

  // The listing of the record could not go on (the root's kind, a folder
  // that cannot be opened, a walk that cannot move on): the records handed
  // on so far stay; the root itself is offered once more, to be passed
  // over, and the thread goes on with the next record.
  bool RootFailed(const std::error_code& ec = std::error_code()) {
    NoteShortage(ec);
    if (HasSystemAttribute(root, account)) {
      job.GetJobLog().Debug([&] { return Line(L"\t" + root + L"\tSystem File\r\n"); });
      return true;
    }
    if (record.checkAnotherProcess && IsFileLocked(root, account)) {
      job.GetJobLog().Debug([&] { return Line(L"\t" + root + L"\tOpen Another Process\r\n"); });
      return true;
    }
    job.GetJobLog().Debug([&] { return Line(L"\t" + root + L"\r\n"); });
    const std::wstring name = LastPathComponent(root);
    const std::wstring relative = UploadFolderName(base, root);
    std::wstring integrity;
    if (record.CallFileCheck(record.url, root, name, relative, 0, 0, 0, integrity)) return true;
    if (!Readable(root)) return true;
    auto folder = NewRecord(record.fileType, root, name, integrity, relative);
    folder->SetFolder(true);
    folder->SetShouldTransferPass(true);
    job.AddFileToSchedule(folder);
    return true;
  }

  void RecordFolder(const std::wstring& full, const std::wstring& name, const std::wstring& folderName) {
    job.GetJobLog().Debug([&] { return Line(L"\t" + full + L"\r\n"); });
    std::wstring integrity;
    if (record.CallFileCheck(record.url, full, name, folderName, 0, 0, 1, integrity)) return;
    auto folder = NewRecord(record.fileType, full, name, integrity, folderName);
    folder->SetFolder(true);
    job.AddFileToSchedule(folder);
  }

  void AddFile(const std::wstring& full, const std::wstring& name, const std::wstring& folderName, int64_t size,
               const std::wstring& integrity, bool pass) {
    int type = record.fileType;
    bool compress = false;
    if (thread.rules.chooseCompression && !record.compressExtensions.empty()) {
      // The extension: from the last dot of the name on, lower case, without
      // its dot.
      const size_t dot = name.rfind(L'.');
      std::wstring extension = dot == std::wstring::npos ? std::wstring() : name.substr(dot + 1);
      for (auto& c : extension) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
      if (record.compressExtensions.count(WideToUtf8(extension)) > 0) {
        type = 2;
        compress = true;
      }
    }
    auto file = NewRecord(type, full, name, integrity, folderName, size);
    file->SetCompress(compress);
    if (pass) file->SetShouldTransferPass(true);
    if (file->IsCrypt() && size > 0)
      if (auto* encrypted = dynamic_cast<CEncryptFileInfo*>(file.get()))
        encrypted->SetEncryptFileSize(CEncryptFileInfo::GetEncryptedSize(size));
    job.AddFileToSchedule(file);
  }

  // A record with what every record of the addition record carries, in
  // the order the fields are set; size -1 for a folder record.
  boost::shared_ptr<CUploadFileInfo> NewRecord(int type, const std::wstring& full, const std::wstring& name,
                                               const std::wstring& integrity, const std::wstring& folderName,
                                               int64_t size = -1) {
    auto file = boost::dynamic_pointer_cast<CUploadFileInfo>(
        CFileInfoList::CreateUploadFileInfo(type, record.fileKey.data(), record.fileIv.data()));
    file->SetUniqueId(CreateUuidA());
    file->SetUrl(record.url);
    file->SetFileName(name);
    file->SetFilePath(full);
    if (size >= 0) file->SetFileSize(size);
    file->SetIntegrity(integrity);
    file->SetFolderName(folderName);
    file->SetRowId(record.rowId);
    file->SetControlId(record.controlId);
    file->SetRootFolderName(record.rootFolderName);
    file->SetPostDataMap(record.postData);
    file->SetMrtInfoMap(record.mrtInfo);
    file->SetUsePresignedUrl(record.usePresignedUrl);
    file->SetSourceAccount(record.account);
    return file;
  }

  CCreateUploadFileInfoThread& thread;
  CJobContext& job;
  const boost::shared_ptr<CAdditionFileInfo>& held;
  const CAdditionUploadFileInfo& record;
  const velo::platform::FileAccount account;
  std::wstring root;  // the chosen path, normalised
  std::wstring base;  // the folder against which folder names are formed
};

CCreateUploadFileInfoThread::CCreateUploadFileInfoThread(CJobContext* job,
                                                         boost::shared_ptr<CPropertyDataBase> options)
    : CCreateUploadFileInfoThread(job, std::move(options), ListingRules()) {}

CCreateUploadFileInfoThread::CCreateUploadFileInfoThread(CJobContext* job,
                                                         boost::shared_ptr<CPropertyDataBase> options,
                                                         const ListingRules& rules)
    : CCreateFileInfoBaseThread(job, std::move(options)), rules(rules) {}

CCreateUploadFileInfoThread::~CCreateUploadFileInfoThread() { StopAndJoin(); }

CAccountWalkBudget::Share& CCreateUploadFileInfoThread::WalkShare(const std::string& owner) {
  std::unique_ptr<CAccountWalkBudget::Share>& share = walkShares[owner];
  if (!share) share = std::make_unique<CAccountWalkBudget::Share>(owner);
  return *share;
}

bool CCreateUploadFileInfoThread::LimitExceeded() const {
  const boost::shared_ptr<CFileInfoList> list = job->GetFileList();
  return list && list->isLimitExceeded;
}

void CCreateUploadFileInfoThread::EndList(bool notify) {
  SetInWork(false);
  job->SetFileListCompleted(true);
  job->PostTransferCompletedItem(false);
  if (notify) job->NotifyFileInfoAdded();
}

void CCreateUploadFileInfoThread::EndOnLimit() {
  SetInWork(false);
  job->SetFileListCompleted(true);
  if (auto queue = job->GetAdditionQueue()) queue->Clear();
  job->PostTransferCompletedItem(false);
  job->NotifyFileInfoAdded();
}

void CCreateUploadFileInfoThread::PutBack(const boost::shared_ptr<CAdditionFileInfo>& record) {
  job->PushFrontAdditionFileInfo(record);
  SetInWork(false);
}

void CCreateUploadFileInfoThread::Entry() {
  for (;;) {
    SetInWork(false);
    if (IsStop()) return;
    if (!WaitForScheduleRoom()) return;
    const boost::shared_ptr<CAdditionFileInfoQueue> queue = job->GetAdditionQueue();
    boost::shared_ptr<CAdditionFileInfo> record;
    // Waits for the page's next record, or for this thread's stop.
    if (queue) record = queue->Pop([this] { return IsStop(); });
    SetInWork(true);
    if (!record) {
      SetInWork(false);
      if (IsStop()) return;
      if (!queue || queue->IsStop()) {
        EndList(recordTaken);
        return;
      }
      // Nothing queued yet: look again after the poll period, or stop.
      PauseUnlessStopped(kPollMilliseconds);
      continue;
    }
    if (record->isEndOfList) {
      EndList(true);
      return;
    }
    if (IsStop()) {
      PutBack(record);
      return;
    }
    if (LimitExceeded()) {
      EndOnLimit();
      return;
    }
    recordTaken = true;
    const auto upload = boost::dynamic_pointer_cast<CAdditionUploadFileInfo>(record);
    if (!upload) continue;  // no chosen path to list
    if (upload->listedFile) {
      job->AddFileToSchedule(upload->listedFile);
      continue;
    }
    if (!Lister(*this, record, *upload).Run()) return;
  }
}
