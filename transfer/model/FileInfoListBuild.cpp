// Building a job's file list from upload and download entries.
#include "transfer/model/FileInfoListBuild.h"

#include <filesystem>
#include <system_error>

#include <boost/pointer_cast.hpp>

#include "common/PathHelper.h"
#include "common/StringConvert.h"
#include "common/SystemFileHelper.h"
#include "common/UuidHelper.h"
#include "platform/NamedPathStatus.h"
#include "transfer/model/DownloadFileInfo.h"
#include "transfer/model/EncryptFileInfo.h"
#include "transfer/model/FileInfo.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/TransferErrorInfo.h"
#include "transfer/model/UploadFileInfo.h"
#include "transfer/model/UploadPathNames.h"

namespace fs = std::filesystem;

namespace {

fs::path ToFsPath(const std::wstring& path) { return fs::path(WideToUtf8(path)); }
std::wstring ToWide(const fs::path& path) { return Utf8ToWide(path.string()); }

// Turns one upload entry into records: a single file, or every file of a
// walked folder, or a folder record for an empty folder. Every look at the
// disk is made with the rights of the entry's account.
class UploadBuilder {
 public:
  UploadBuilder(CFileInfoList& list, const UploadFileEntry& entry)
      : list(list),
        entry(entry),
        account(entry.account ? *entry.account : velo::platform::FileAccount::Service()) {}

  void Run() {
    if ((entry.url.empty() && entry.type != 3) || entry.path.empty() || list.isLimitExceeded) return;
    path = entry.path;
    if (path.back() == L'/') path.pop_back();
    base = BaseFolder();
    try {
      const fs::path fsPath = ToFsPath(path);
      if (fs::is_directory(Status(fsPath))) {
        if (IsEmpty(fsPath)) {
          AddFolderRecord(path, LastPathComponent(path), FolderNameOf(ParentFolderOf(path)));
        } else {
          Walk(fsPath);
        }
      } else {
        AddSingleFile(fsPath);
      }
    } catch (const fs::filesystem_error& error) {
      // The walk could not go on (for example a sub-folder that cannot be
      // opened). Records made so far stay.
      NoteShortage(error);
      AddPassRecord(path, LastPathComponent(path), TopFolderName(), false);
    }
  }

 private:
  std::wstring BaseFolder() const {
    std::wstring folder = path;
    if (!entry.basePath.empty()) folder = NormalizeChosenPath(entry.basePath);
    if (entry.includeTopFolderName) folder = ParentFolderOf(folder);
    return folder;
  }

  // Folder names travel to the server in the backslash form its peers use.
  std::wstring FolderNameOf(const std::wstring& folder) const { return UploadFolderName(base, folder); }

  // A file chosen by itself has a folder name only against a given base.
  std::wstring TopFolderName() const {
    return entry.basePath.empty() ? std::wstring() : FolderNameOf(ParentFolderOf(path));
  }

  // Whether a file may be listed: the account can read it. One the service
  // could not look at (out of descriptors or memory) is not left out as an
  // unreadable one is: the list's listing failed, and its job ends in error.
  bool Readable(const std::wstring& file) {
    const velo::platform::ProbeAnswer answer = ProbeFileReadable(file, account);
    if (answer == velo::platform::ProbeAnswer::kUnknown) list.isListingFailed = true;
    return answer == velo::platform::ProbeAnswer::kYes;
  }
  void NoteShortage(const fs::filesystem_error& error) {
    if (velo::platform::IsResourceShortage(error.code().value())) list.isListingFailed = true;
  }

  // Runs a look at the disk with the entry's account's rights; a refusal
  // is a file-system error like the look's own.
  template <class Look>
  auto As(Look look) const -> decltype(look()) {
    velo::platform::FileAccountScope scope(account);
    if (!scope.ok())
      throw fs::filesystem_error("no rights", std::make_error_code(std::errc::permission_denied));
    return look();
  }

  // The looks at a listed path, each at the entry that opening the path
  // reaches (platform/NamedPathStatus.h: never through the kernel's links
  // of /proc, whose entries are the service's own). Failures throw as the
  // library's own looks do.
  fs::file_status Status(const fs::path& at) const {
    return As([&] {
      std::error_code ec;
      const fs::file_status status = velo::platform::NamedStatus(at, ec);
      // As the library's: a path that is not there is an answer, not a failure.
      if (status.type() == fs::file_type::none) throw fs::filesystem_error("status", at, ec);
      return status;
    });
  }
  bool IsEmpty(const fs::path& at) const {
    return As([&] { return Checked(at, [&](std::error_code& ec) { return velo::platform::NamedIsEmpty(at, ec); }); });
  }
  uint64_t FileSize(const fs::path& at) const {
    return As([&] { return Checked(at, [&](std::error_code& ec) { return velo::platform::NamedFileSize(at, ec); }); });
  }
  template <class Look>
  static auto Checked(const fs::path& at, Look look) -> decltype(look(std::declval<std::error_code&>())) {
    std::error_code ec;
    auto result = look(ec);
    if (ec) throw fs::filesystem_error("look", at, ec);
    return result;
  }

  void Walk(const fs::path& folder) {
    // Links to folders are listed but not entered, so a link loop ends.
    fs::recursive_directory_iterator it = As([&] { return fs::recursive_directory_iterator(folder); });
    const auto next = [&] {
      ++it;
      return true;
    };
    for (const fs::recursive_directory_iterator end; it != end; As(next)) {
      if (list.isLimitExceeded) return;
      const fs::path entryPath = it->path();
      const std::wstring full = ToWide(entryPath);
      const std::wstring name = ToWide(entryPath.filename());
      const std::wstring folderName = FolderNameOf(ToWide(entryPath.parent_path()));
      try {
        if (fs::is_directory(Status(entryPath))) {
          // A folder with contents is carried by its files' folder names.
          if (IsEmpty(entryPath)) AddFolderRecord(full, name, folderName);
          continue;
        }
        const uint64_t size = FileSize(entryPath);
        int64_t lastWrite = 0;
        GetFileTimesW(full, nullptr, nullptr, &lastWrite, account);
        AddFileRecord(full, name, folderName, size, lastWrite);
      } catch (const fs::filesystem_error& error) {
        NoteShortage(error);
        AddPassRecord(full, name, folderName, false);
      }
    }
  }

  void AddSingleFile(const fs::path& fsPath) {
    const std::wstring name = LastPathComponent(path);
    try {
      if (!fs::exists(Status(fsPath))) return;
      const uint64_t size = entry.readSizeFromDisk ? FileSize(fsPath) : entry.fileSize;
      int64_t lastWrite = 0;
      GetFileTimesW(path, nullptr, nullptr, &lastWrite, account);
      std::wstring integrity;
      if (list.CallFileInfoCallback(entry.url, path, name, std::wstring(), size, lastWrite, false, integrity) ||
          !Readable(path)) {
        return;
      }
      auto record = NewRecord(path, name, integrity);
      record->SetFileSize(static_cast<int64_t>(size));
      record->SetFolderName(TopFolderName());
      if (entry.isCompress) record->SetCompress(true);
      if (!entry.newFileName.empty()) record->SetNewFileName(entry.newFileName);
      record->SetPageFileFlag(entry.pageFileFlag);
      SetEncryptedSize(*record, static_cast<int64_t>(size));
      list.AddFileInfo(record);
    } catch (const fs::filesystem_error& error) {
      NoteShortage(error);
      AddPassRecord(path, name, TopFolderName(), true);
    }
  }

  void AddFolderRecord(const std::wstring& full, const std::wstring& name, const std::wstring& folderName) {
    std::wstring integrity;
    if (list.CallFileInfoCallback(entry.url, full, name, folderName, 0, 0, true, integrity)) return;
    auto record = NewRecord(full, name, integrity);
    record->SetFolderName(folderName);
    record->SetFolder(true);
    list.AddFileInfo(record);
  }

  void AddFileRecord(const std::wstring& full, const std::wstring& name, const std::wstring& folderName,
                     uint64_t size, int64_t lastWrite) {
    std::wstring integrity;
    if (list.CallFileInfoCallback(entry.url, full, name, folderName, size, lastWrite, false, integrity) ||
        !Readable(full)) {
      return;
    }
    auto record = NewRecord(full, name, integrity);
    record->SetFileSize(static_cast<int64_t>(size));
    record->SetFolderName(folderName);
    record->SetPageFileFlag(entry.pageFileFlag);
    SetEncryptedSize(*record, static_cast<int64_t>(size));
    list.AddFileInfo(record);
  }

  // A readable file that could not be examined: listed with size 0 and
  // flagged to be passed over, so the job reports it instead of losing it.
  void AddPassRecord(const std::wstring& full, const std::wstring& name, const std::wstring& folderName,
                     bool singleFile) {
    if (!Readable(full)) return;
    std::error_code ec;
    const bool folder = velo::platform::RunAsAccount(
        account, [&] { return fs::is_directory(velo::platform::NamedStatus(ToFsPath(full), ec)); }, false);
    if (folder) return;
    std::wstring integrity;
    if (list.CallFileInfoCallback(entry.url, full, name, folderName, 0, 0, false, integrity)) return;
    auto record = NewRecord(full, name, integrity);
    record->SetFolderName(folderName);
    record->SetShouldTransferPass(true);
    if (singleFile) {
      if (entry.isCompress) record->SetCompress(true);
      record->SetPageFileFlag(entry.pageFileFlag);
    }
    list.AddFileInfo(record);
  }

  // A record with what every record of the entry carries.
  boost::shared_ptr<CUploadFileInfo> NewRecord(const std::wstring& full, const std::wstring& name,
                                               const std::wstring& integrity) const {
    auto record = boost::dynamic_pointer_cast<CUploadFileInfo>(
        CFileInfoList::CreateUploadFileInfo(entry.type, entry.key, entry.iv));
    record->SetUniqueId(CreateUuidA());
    record->SetUrl(entry.url);
    record->SetViaUrl(entry.viaUrl);
    record->SetFileName(name);
    record->SetFilePath(full);
    record->SetIntegrity(integrity);
    record->SetRowId(entry.rowId);
    record->SetControlId(entry.controlId);
    record->SetRootFolderName(entry.rootFolderName);
    if (entry.postData) record->AddPostDataMembers(*entry.postData);
    if (entry.mrtInfo) record->AddMrtInfoMembers(*entry.mrtInfo);
    record->SetUsePresignedUrl(entry.usePresignedUrl);
    record->SetSourceAccount(entry.account);
    return record;
  }

  static void SetEncryptedSize(CUploadFileInfo& record, int64_t size) {
    if (!record.IsCrypt() || size <= 0) return;
    if (auto* encrypt = dynamic_cast<CEncryptFileInfo*>(&record)) encrypt->SetEncryptFileSize(CEncryptFileInfo::GetEncryptedSize(size));
  }

  CFileInfoList& list;
  const UploadFileEntry& entry;
  const velo::platform::FileAccount account;
  std::wstring path;  // the entry's path without a trailing "/"
  std::wstring base;  // folder against which folder names are formed
};

}  // namespace

void CFileInfoList::AddUploadFileInfo(const UploadFileEntry& entry) {
  UploadFileEntry fixed = entry;
  fixed.readSizeFromDisk = true;
  fixed.isCompress = false;
  fixed.postData = nullptr;
  fixed.mrtInfo = nullptr;
  AddUploadEntry(fixed);
}

void CFileInfoList::AddUploadFileInfoEx(const UploadFileEntry& entry) {
  UploadFileEntry fixed = entry;
  fixed.readSizeFromDisk = true;
  fixed.postData = nullptr;
  fixed.mrtInfo = nullptr;
  AddUploadEntry(fixed);
}

void CFileInfoList::AddUploadFileInfoEx2(const UploadFileEntry& entry) {
  UploadFileEntry fixed = entry;
  fixed.readSizeFromDisk = true;
  fixed.isCompress = false;
  AddUploadEntry(fixed);
}

void CFileInfoList::AddUploadFileInfoEx3(const UploadFileEntry& entry) {
  UploadFileEntry fixed = entry;
  fixed.isCompress = false;
  AddUploadEntry(fixed);
}

void CFileInfoList::AddUploadEntry(const UploadFileEntry& entry) { UploadBuilder(*this, entry).Run(); }

void CFileInfoList::AddLocalUploadFile(int type, const std::wstring& url, uint64_t size,
                                       const unsigned char* key, const unsigned char* iv) {
  auto record = CreateUploadFileInfo(type, key, iv);
  record->SetUniqueId(CreateUuidA());
  const std::wstring name = CreateUuidW();
  record->SetFileName(name);
  record->SetFilePath(name);
  record->SetUrl(url);
  record->SetFileSize(static_cast<int64_t>(size));
  AddFileInfo(record);
}

bool CFileInfoList::AddDownloadFileInfo(const DownloadFileEntry& entry) { return AddDownloadEntry(entry); }

bool CFileInfoList::AddDownloadFileInfoEx(const DownloadFileEntry& entry) {
  DownloadFileEntry fixed = entry;
  fixed.postData = nullptr;
  return AddDownloadEntry(fixed);
}

bool CFileInfoList::AddDownloadFileInfoEx2(const DownloadFileEntry& entry) {
  DownloadFileEntry fixed = entry;
  fixed.type = 0;
  fixed.uniqueId.clear();
  fixed.postData = nullptr;
  fixed.mrtInfo = nullptr;
  return AddDownloadEntry(fixed);
}

bool CFileInfoList::AddDownloadEntry(const DownloadFileEntry& entry) {
  auto record = boost::dynamic_pointer_cast<CDownloadFileInfo>(CreateDownloadFileInfo(entry.type, entry.key, entry.iv));
  const std::string uniqueId = entry.uniqueId.empty() ? CreateUuidA() : entry.uniqueId;
  record->SetUniqueId(uniqueId);
  record->SetUrl(entry.url);
  record->SetViaUrl(entry.viaUrl);
  record->SetFileName(entry.fileName);
  record->SetNewFileName(entry.fileName);
  record->SetDownloadPath(entry.downloadPath);
  record->SetFileSize(static_cast<int64_t>(entry.fileSize));
  record->SetOrigFileSize(entry.fileSize);
  record->isTempSize = entry.isTempSize;
  record->SetFolderName(entry.folderName);
  record->SetFolder(entry.isFolder);
  // Names from the server may not lead out of the download folder: such a
  // record gets no target path and is listed as failed and to be passed
  // over, so the job reports it instead of writing anywhere.
  TransferErrorInfo refusal;
  const std::wstring target = record->GetDownloadFullPath(&refusal);
  record->SetFilePath(target);
  if (target.empty() && refusal.code != 0) {
    record->SetShouldTransferPass(true);
    record->SetErrorTexts(refusal.FormatCode(), refusal.message + L" " + refusal.detail, refusal.title);
  }
  record->SetRowId(entry.rowId.empty() ? uniqueId : entry.rowId);
  record->SetControlId(entry.controlId);
  record->SetExecute(entry.execute);
  record->SetServerHost(entry.serverHost);
  record->SetServerId(entry.serverId);
  record->SetServerGroupId(entry.serverGroupId);
  record->SetServerLatitude(entry.serverLatitude);
  record->SetServerLongitude(entry.serverLongitude);
  record->SetUsePresignedUrl(entry.usePresignedUrl);
  if (entry.postData) record->AddPostDataMembers(*entry.postData);
  if (entry.mrtInfo) record->AddMrtInfoMembers(*entry.mrtInfo);
  // The decompress record is compressed by its kind; the entry can only add
  // the flag, not clear it.
  if (entry.isCompress) record->SetCompress(true);

  std::wstring unusedIntegrity;
  if (CallFileInfoCallback(entry.url, record->GetFilePath(), entry.fileName, entry.downloadPath, entry.fileSize, 0,
                           false, unusedIntegrity)) {
    return false;
  }
  AddFileInfo(record);
  return true;
}
