// The cleanup thread of CTransferInfoDBManager: once at start and then once
// per period it removes the per-transfer files that are older than the
// maximum age, the folders they leave empty and, with each transfer folder
// it removes, that transfer's download resume entries. Age is judged from a
// file's birth alone, so a transfer that was written yesterday but began a
// month ago goes too.
//
// The walk holds no store lock; only the look-up whether a transfer has a
// connection open takes each kind's lock for a moment. Removals wait until
// the walk has moved past the entry, so no listing is changed under its
// cursor. Links are never followed: a link is neither a regular file nor a
// folder here and stays.
#include <ctime>
#include <filesystem>

#include <boost/thread/locks.hpp>

#include "common/PathHelper.h"
#include "common/SystemFileHelper.h"
#include "service/ComponentLog.h"
#include "store/TransferInfoDBManager.h"

namespace {

namespace fs = std::filesystem;

bool IsEmptyFolder(const fs::path& path, std::error_code& error) {
  const fs::file_status status = fs::symlink_status(path, error);
  if (error || !fs::is_directory(status)) return false;
  return fs::is_empty(path, error) && !error;
}

// Removes a pending regular file or empty folder; failures are forgotten.
void RemovePending(fs::path& pending) {
  if (pending.empty()) return;
  std::error_code error;
  const fs::file_status status = fs::symlink_status(pending, error);
  if (!error && (fs::is_regular_file(status) || fs::is_directory(status))) fs::remove(pending, error);
  pending.clear();
}

}  // namespace

void CTransferInfoDBManager::StartCleanupThread() {
  boost::lock_guard<boost::mutex> lock(cleanupMutex);
  if (cleanupThread.joinable() || stopCleanup) return;
  cleanupThread =
      boost::thread(&CTransferInfoDBManager::CleanupThreadProc, this, kCleanupMaxAgeSeconds, kCleanupPeriodSeconds);
  WriteComponentLog(L"CTransferInfoDBManager::StartCleanupThread\r\n");
}

bool CTransferInfoDBManager::IsCleanupStopped() {
  boost::lock_guard<boost::mutex> lock(cleanupMutex);
  return stopCleanup;
}

bool CTransferInfoDBManager::HasOpenTransferFiles(const std::string& transferId) const {
  for (const CPerTransferFiles* files : {&uploadFileInfoDBs, &uploadFileSliceDBs, &sendRelayFileSliceDBs,
                                         &downloadFileInfoDBs, &downloadFileSliceDBs, &virtualFileInfoDBs,
                                         &lastFolderDBs})
    if (files->IsOpen(transferId)) return true;
  return false;
}

void CTransferInfoDBManager::CleanupThreadProc(int64_t maxAgeSeconds, int64_t periodSeconds) {
  for (;;) {
    RunCleanupPass(maxAgeSeconds);
    boost::unique_lock<boost::mutex> lock(cleanupMutex);
    // Checked under the mutex: a wake-up cannot slip in before the wait.
    if (stopCleanup) return;
    cleanupChanged.wait_for(lock, boost::chrono::seconds(periodSeconds), [this] { return stopCleanup; });
    if (stopCleanup) return;
  }
}

bool CTransferInfoDBManager::RunCleanupPass(int64_t maxAgeSeconds) {
  const std::string folder = StoreFolder();
  if (folder.empty()) return !IsCleanupStopped();
  const fs::path top(folder);
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(top, error)) || error) return !IsCleanupStopped();
  const int64_t now = cleanupClock ? cleanupClock() : static_cast<int64_t>(std::time(nullptr));

  // A transfer whose files are open is left for this pass: on this system
  // its files could be deleted under the open connection.
  const auto inUse = [this](const fs::path& path) { return HasOpenTransferFiles(path.filename().string()); };

  // The empty folders directly in the store folder, each with its transfer's
  // resume entries. False when the pass must end.
  const auto pruneTop = [&]() {
    std::error_code listError;
    fs::path pending;
    const auto removePendingFolder = [&]() {
      if (pending.empty()) return;
      std::error_code removeError;
      if (IsEmptyFolder(pending, removeError) && !inUse(pending) && fs::remove(pending, removeError) &&
          IsPlainFolderName(pending.filename().string())) {
        DeleteDownloadResumeFileInfoByTransferId(pending.filename().string());
        NotifyStateRemoved(pending.filename().string());
      }
      pending.clear();
    };
    for (fs::directory_iterator it(top, listError), end; !listError && it != end; it.increment(listError)) {
      if (IsCleanupStopped()) return false;
      removePendingFolder();
      std::error_code entryError;
      if (IsEmptyFolder(it->path(), entryError)) pending = it->path();
      if (entryError) return false;
    }
    if (listError) return false;
    removePendingFolder();
    return true;
  };

  for (fs::directory_iterator it(top, error), end; !error && it != end; it.increment(error)) {
    if (IsCleanupStopped()) return false;
    std::error_code entryError;
    const fs::file_status status = fs::symlink_status(it->path(), entryError);
    // An entry the pruning of the store folder removed meanwhile is passed.
    if (entryError == std::errc::no_such_file_or_directory) continue;
    if (entryError) return !IsCleanupStopped();
    // Files directly in the store folder are the shared stores.
    if (!fs::is_directory(status) || inUse(it->path())) continue;

    fs::path pending;
    std::error_code walkError;
    for (fs::recursive_directory_iterator entry(it->path(), walkError), last; !walkError && entry != last;
         entry.increment(walkError)) {
      if (IsCleanupStopped()) return false;
      RemovePending(pending);
      std::error_code examineError;
      const fs::file_status kind = fs::symlink_status(entry->path(), examineError);
      if (examineError) continue;
      if (fs::is_regular_file(kind)) {
        int64_t born = 0;
        if (GetFileTimesA(entry->path().string(), &born, nullptr, nullptr) && now - born > maxAgeSeconds)
          pending = entry->path();
      } else if (fs::is_directory(kind) && fs::is_empty(entry->path(), examineError) && !examineError) {
        pending = entry->path();
      }
    }
    if (walkError) return !IsCleanupStopped();
    RemovePending(pending);
    if (!pruneTop()) return !IsCleanupStopped();
  }
  return !IsCleanupStopped();
}
