// CActivateTransferThread: the compressed list. Every listed file and folder
// is packed into one ZIP64 archive, which the job uploads as a single file;
// each entry is recorded as a virtual file of the transfer, with its
// last-folder and send-relay rows.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include <boost/make_shared.hpp>

#include "common/PathHelper.h"
#include "common/PropertyDataBase.h"
#include "common/StringConvert.h"
#include "common/SystemFileHelper.h"
#include "common/UuidHelper.h"
#include "common/VeloLog.h"
#include "common/VeloTransferLog.h"
#include "page/upload/ActivateTransferThread.h"
#include "page/upload/Zip64ArchiveWriter.h"
#include "platform/NamedPathStatus.h"
#include "store/TransferInfoDBManager.h"
#include "transfer/model/FileInfoList.h"
#include "transfer/model/FileInfoListBuild.h"
#include "transfer/model/TransferInfo.h"
#include "transfer/upload/AccountWalkBudget.h"

namespace fs = std::filesystem;

namespace {

// The listed path without the separators it ends with ("/" itself stays).
fs::path WithoutTrailingSeparator(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return fs::path(path);
}

// The "compress" folder below the data folder, kept to the service account:
// the archives hold the users' files.
bool MakeArchiveFolder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What a listed element names: its path and the requester's values that
// the entry rows carry.
struct ListedElement {
  std::wstring path;
  std::string rowId;
  std::string boxId;
  std::wstring mrtInfo;
};

ListedElement ReadElement(const WJsonValue& element) {
  ListedElement listed;
  if (!element.IsObject()) {
    listed.path = WJsonValueToWString(element, std::wstring());
    return listed;
  }
  listed.path = WJsonValueToWString(WJsonMember(element, L"filePath"), std::wstring());
  listed.rowId = WJsonValueToString(WJsonMember(element, L"rowID"), std::string());
  listed.boxId = WJsonValueToString(WJsonMember(element, L"boxId"), std::string());
  const WJsonValue& mrtInfo = WJsonMember(element, L"mrtInfo");
  if (mrtInfo.IsObject()) listed.mrtInfo = WJsonToText(mrtInfo);
  return listed;
}

enum class WalkResult {
  kDone,
  kStopped,
  kFailed,
  kOverBound,  // past the requester's walk budget
};

}  // namespace

void CActivateTransferThread::AddArchiveToList(const ArchiveForm& form) {
  const CTransferInfo& request = *transferInfo;
  // The archive goes as one file under its own name.
  UploadFileEntry archive;
  archive.type = request.security ? 1 : 0;
  archive.url = request.transferServer;
  if (form.viaAndRootFolder) archive.viaUrl = request.viaUrl;
  archive.path = archivePath;
  archive.includeTopFolderName = form.viaAndRootFolder && request.createRootFolder;
  archive.isCompress = true;
  archive.usePresignedUrl = request.isSliceTransfer;
  archive.key = propertyData->GetFileKey();
  archive.iv = propertyData->GetFileIv();
  fileInfoList->AddUploadFileInfoEx(archive);
}

bool CActivateTransferThread::TakeUpPackedArchive(const ArchiveForm& form) {
  // The stored upload rows and the server's partial file are those of the
  // archive the first run packed.
  if (archivePath.empty()) return false;
  std::error_code ec;
  if (fs::is_regular_file(fs::path(WideToUtf8(archivePath)), ec)) {
    AddArchiveToList(form);
    return true;
  }
  archivePath.clear();
  return false;
}

// One packing of the compressed list: every look, open and read is made
// with the requester's rights, and every packed entry gets its rows.
class CActivateTransferThread::ListPacker {
 public:
  ListPacker(CActivateTransferThread& job, CZip64ArchiveWriter& writer, const ArchiveForm& form)
      : job_(job),
        writer_(writer),
        form_(form),
        reader_(job.Requester()),
        share_(CAccountWalkBudget::OwnerOf(reader_)) {
    writer_.SetSourceAccount(reader_);
  }

  // One element of the list packed: a file as one entry, an empty folder as
  // one, a folder's contents each as its own.
  WalkResult Pack(const WJsonValue& element) {
    if (job_.IsStopRequested()) return WalkResult::kStopped;
    const ListedElement listed = ReadElement(element);
    const fs::path source = WithoutTrailingSeparator(WideToUtf8(listed.path));
    std::error_code ec;
    const fs::file_status status = Look(ec, [&] { return velo::platform::NamedStatus(source, ec); });
    if (listed.path.empty() || !fs::exists(status)) return WalkResult::kFailed;
    const std::wstring listedPath = Utf8ToWide(source.string());
    const std::string name = source.filename().string();
    if (fs::is_directory(status)) {
      if (!Look(ec, [&] { return velo::platform::NamedIsEmpty(source, ec); }) || ec) {
        // The folder is counted before anything of it is packed: a tree
        // the requester may not walk whole is not packed in part.
        if (!share_.Owner().empty()) {
          const CAccountWalkBudget::TreeCount count =
              CAccountWalkBudget::CountTree(source.string(), reader_, CAccountWalkBudget::kMaxEntriesPerAccount);
          if (!count.complete || !share_.Take(count.entries)) return WalkResult::kOverBound;
          allowed_ += count.entries;
        }
        return Walk(source, std::string(), listed, listedPath);
      }
      if (!writer_.AddFolder(listedPath, name)) return WalkResult::kFailed;
    } else if (!writer_.AddFile(listedPath, name)) {
      // Only a regular file is packed: a device, FIFO or socket fails the
      // list as a path that cannot be read. A stop is no failure.
      return writer_.Stopped() ? WalkResult::kStopped : WalkResult::kFailed;
    }
    Record(source, listed, listedPath, false);
    return WalkResult::kDone;
  }

 private:
  // A look at a listed path, with the requester's rights; one the requester
  // may not make fails as a file-system error does. Each look reaches the
  // path as opening does (platform/NamedPathStatus.h): through the kernel's
  // links of /proc lies nothing of the requester's.
  template <typename Call>
  auto Look(std::error_code& ec, Call call) -> decltype(call()) {
    return velo::platform::LookAsAccount(reader_, ec, call);
  }

  // A listed folder's contents, each folder's children in name order; names
  // relative to the listed folder, so its own name does not appear. Links to
  // folders are not followed (a loop would never end) and only regular files
  // are read (a pipe would block the packing), so a link leads only where
  // the requester may go.
  WalkResult Walk(const fs::path& dir, const std::string& prefix, const ListedElement& listed,
                  const std::wstring& listedPath) {
    std::error_code ec;
    // Each child with the size it had when the folder was listed: a file
    // is packed no further than that.
    std::vector<std::pair<fs::path, uintmax_t>> children;
    Look(ec, [&] {
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sizeError;
        const uintmax_t size = velo::platform::NamedFileSize(it->path(), sizeError);
        children.emplace_back(it->path(), sizeError ? 0 : size);
      }
      return true;
    });
    if (ec) return WalkResult::kFailed;
    std::sort(children.begin(), children.end());
    for (const auto& listedChild : children) {
      const fs::path& child = listedChild.first;
      const uintmax_t listedSize = listedChild.second;
      if (job_.IsStopRequested()) return WalkResult::kStopped;
      // A tree that grew since it was counted takes its new entries too.
      if (++walked_ > allowed_ && !share_.Take(1)) return WalkResult::kOverBound;
      const std::string name = prefix + child.filename().string();
      const fs::file_status link = Look(ec, [&] { return velo::platform::NamedStatus(child, ec, false); });
      const fs::file_status target = Look(ec, [&] { return velo::platform::NamedStatus(child, ec); });
      if (fs::is_directory(target)) {
        if (fs::is_symlink(link)) continue;
        if (Look(ec, [&] { return velo::platform::NamedIsEmpty(child, ec); }) && !ec) {
          if (!writer_.AddFolder(Utf8ToWide(child.string()), name + "/")) return WalkResult::kFailed;
          Record(child, listed, listedPath, true);
          continue;
        }
        const WalkResult inner = Walk(child, name + "/", listed, listedPath);
        if (inner != WalkResult::kDone) return inner;
      } else if (fs::is_regular_file(target)) {
        // A file in the folder that the requester may not read is left out,
        // as the plain list leaves it out.
        if (!IsFileReadable(Utf8ToWide(child.string()), reader_)) continue;
        if (!writer_.AddFile(Utf8ToWide(child.string()), name, listedSize))
          return writer_.Stopped() ? WalkResult::kStopped : WalkResult::kFailed;
        Record(child, listed, listedPath, true);
      }
    }
    return WalkResult::kDone;
  }

  // Records the entry just packed in the job's stores and bookkeeping; a
  // walked entry carries no "rowID" of its own.
  void Record(const fs::path& source, const ListedElement& listed, const std::wstring& listedPath, bool walked) {
    const CZip64ArchiveWriter::Entry& entry = writer_.Entries().back();
    const std::wstring sourcePath = Utf8ToWide(source.string());
    const std::wstring name = Utf8ToWide(entry.name);
    const std::string id = CreateUuidA();
    CTransferInfoDBManager& store = *job_.store;
    store.UpsertVirtualFileInfo(job_.transferId, id, walked ? std::string() : listed.rowId, listed.boxId, sourcePath,
                                name, entry.uncompressedSize, entry.folder, listed.mrtInfo);
    if (form_.relayRows) {
      store.UpsertLastFolderInfo(job_.transferId, sourcePath, name, static_cast<int64_t>(entry.uncompressedSize),
                                 listedPath, job_.transferInfo->lastFolderMonitoringUrl);
      store.UpsertSendRelayFile(job_.transferId, id, name, entry.uncompressedSize, entry.folder, true);
    }
    job_.entrySizes.push_back(static_cast<int64_t>(entry.compressedSize));
    job_.entryOffsets.push_back(static_cast<int64_t>(writer_.ArchiveSize()));
    job_.archiveSize = static_cast<int64_t>(writer_.ArchiveSize());
    job_.entryNames.push_back(entry.name);
    job_.entryPaths.push_back(sourcePath);
  }

  CActivateTransferThread& job_;
  CZip64ArchiveWriter& writer_;
  const ArchiveForm& form_;
  const velo::platform::FileAccount reader_;
  // The requester's walk budget, held while the list is packed; entries
  // counted, and walked.
  CAccountWalkBudget::Share share_;
  uint64_t allowed_ = 0;
  uint64_t walked_ = 0;
};

bool CActivateTransferThread::PackFileList(const WJsonValue& files, const ArchiveForm& form) {
  if (TakeUpPackedArchive(form)) return true;

  const fs::path folder(WideToUtf8(form.folder));
  if (form.folder.empty() || form.fileName.empty()) return false;
  if (form.ownFolder && !MakeArchiveFolder(folder.parent_path())) return false;
  if (!MakeArchiveFolder(folder)) return false;
  const std::wstring path = Utf8ToWide((folder / WideToUtf8(form.fileName)).string());
  // An archive left unfinished is removed when the writer goes.
  CZip64ArchiveWriter writer;
  if (!writer.Open(path)) return false;
  // A cancel, a stop of the job or of the service ends the packing between
  // two blocks, however large the file being packed.
  writer.SetStopCheck([this] { return IsStopRequested(); });
  ListPacker packer(*this, writer, form);
  store->OpenVirtualFileInfoDB(transferId, true);
  try {
    for (const auto& element : files.GetArray()) {
      const WalkResult packed = packer.Pack(element);
      // A stop ends the packing without failing the job.
      if (packed == WalkResult::kStopped) return true;
      if (packed == WalkResult::kFailed) return false;
      if (packed == WalkResult::kOverBound) {
        // Nothing is sent: the job ends with the file-count error of a list
        // past its limit (the unfinished archive goes with the writer).
        transferLog->Write(CVeloLog::kBasic, CVeloLog::kStamp,
                           L"PackFileList\tnot packed: more than " +
                               std::to_wstring(CAccountWalkBudget::kMaxEntriesPerAccount) +
                               L" entries in the account's walks, or not counted within " +
                               std::to_wstring(CAccountWalkBudget::kMaxCountTime.count()) + L" s\r\n");
        fileInfoList->isFileCountExceeded = true;
        fileInfoList->isLimitExceeded = true;
        return true;
      }
    }
    if (!writer.Finish()) return false;
  } catch (const std::exception&) {
    return false;
  }

  archivePath = path;
  if (form.ownFolder) archiveFolder = form.folder;
  AddArchiveToList(form);
  return true;
}
