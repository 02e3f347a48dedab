#include "store/PerTransferFiles.h"

#include "common/PathHelper.h"
#include "platform/NoFollowFile.h"

namespace {

// Printable ASCII of a refused text, cut short, so that a log line shows
// what came without carrying line breaks or control bytes from outside.
std::string Shown(const std::string& text) {
  constexpr size_t kShown = 64;
  std::string shown;
  for (const char c : text.substr(0, kShown)) shown.push_back(c >= 0x20 && c < 0x7f ? c : '?');
  if (text.size() > kShown) shown += "...";
  return shown;
}

// Deletes a store file and the side files SQLite keeps beside it in WAL
// mode: a write-ahead log left behind would be replayed into the next file
// of that name. True when all three are gone (or were never there).
bool RemoveFileWithSideFiles(const std::string& path) {
  namespace vp = velo::platform;
  if (!vp::RemoveStateFile(path)) return false;
  const bool wal = vp::RemoveStateFile(path + "-wal");
  const bool shm = vp::RemoveStateFile(path + "-shm");
  return wal && shm;
}

}  // namespace

bool CPerTransferFiles::CheckTransferId(const char* operation, const std::string& transferId) {
  if (IsPlainFolderName(transferId)) return true;
  WriteStoreErrorLog(std::string(operation) + ": refused transferId \"" + Shown(transferId) +
                     "\", which is not one plain folder name");
  return false;
}

CSqliteFile* CPerTransferFiles::FindLocked(const std::string& transferId) const {
  const auto found = connections_.find(transferId);
  return found != connections_.end() ? found->second.get() : nullptr;
}

bool CPerTransferFiles::Open(const char* operation, const std::string& storeFolder, const std::string& transferId,
                             bool freshStart) {
  if (!CheckTransferId(operation, transferId) || storeFolder.empty()) return false;
  boost::unique_lock<boost::shared_mutex> lock(lock_);
  CSqliteFile* file = FindLocked(transferId);
  std::unique_ptr<CSqliteFile> opened;
  if (file == nullptr) {
    const std::string folder = JoinPathA(storeFolder, transferId);
    if (freshStart && !RemoveFileWithSideFiles(JoinPathA(folder, kind_.fileName))) return false;
    opened = std::make_unique<CSqliteFile>();
    if (!opened->OpenFile(folder, kind_.fileName, kind_.openFlags, CSqliteFile::kStorePragmas)) return false;
    file = opened.get();
  }
  if (!MakeStoreTable(*file, kind_.table, kind_.columns, kind_.columnCount)) {
    // A connection of this call goes with `opened`; one from the map stays
    // unless the table was refused, which closed it.
    if (opened == nullptr && !file->IsOpen()) connections_.erase(transferId);
    return false;
  }
  AddStoreColumns(*file, kind_.table, kind_.laterColumns, kind_.laterColumnCount);
  if (opened != nullptr) connections_.emplace(transferId, std::move(opened));
  return true;
}

void CPerTransferFiles::Close(const char* operation, const std::string& transferId) {
  if (!CheckTransferId(operation, transferId)) return;
  boost::unique_lock<boost::shared_mutex> lock(lock_);
  connections_.erase(transferId);
}

void CPerTransferFiles::Remove(const char* operation, const std::string& storeFolder,
                               const std::string& transferId) {
  if (!CheckTransferId(operation, transferId)) return;
  boost::unique_lock<boost::shared_mutex> lock(lock_);
  connections_.erase(transferId);
  if (storeFolder.empty()) return;
  const std::string folder = JoinPathA(storeFolder, transferId);
  // A folder that still holds another kind's file is refused by the
  // system (not empty) and stays.
  if (RemoveFileWithSideFiles(JoinPathA(folder, kind_.fileName)))
    velo::platform::RemoveEmptyStateFolder(folder);
}

void CPerTransferFiles::CloseAll() {
  boost::unique_lock<boost::shared_mutex> lock(lock_);
  connections_.clear();
}

bool CPerTransferFiles::IsOpen(const std::string& transferId) const {
  boost::shared_lock<boost::shared_mutex> lock(lock_);
  return FindLocked(transferId) != nullptr;
}
