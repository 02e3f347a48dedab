/*
 * Opens, migrates and closes the store's SQLite files, and hands the per-transfer ones to a
 * CPerTransferFiles set for their kind. Initialize opens the shared files, and a migration follows
 * the open of its file because it alters tables that must exist by then. Per-transfer calls pass
 * the operation name and transferId on, with the store folder for opens and removes; a remove then
 * tells the listener. The destructor ends the cleanup thread before it closes any file.
 */
#include "store/TransferInfoDBManager.h"

#include <filesystem>

#include <boost/format.hpp>
#include <boost/thread/locks.hpp>

#include "common/PathHelper.h"
#include "common/StringConvert.h"
#include "common/SystemHelper.h"
#include "common/VeloSingleton.h"
#include "service/ComponentLog.h"
#include "store/PerTransferKinds.h"
#include "store/StoreStatements.h"
#include "store/TransferStoreNames.h"

namespace {

namespace n = store_names;

// The key column must say PRIMARY KEY in its type text: the layout check reads the key from there,
// and an upsert's ON CONFLICT needs a unique column.
const StoreColumn kResumeColumns[] = {
    {n::COLUMN_UUID, "TEXT PRIMARY KEY"},
    {n::COLUMN_VALUE, "TEXT"},
    {n::COLUMN_INSERT_TIME, "INTEGER DEFAULT 0"},
};

const StoreColumn kDomainColumns[] = {
    {n::COLUMN_DOMAIN, "TEXT PRIMARY KEY"},
    {n::COLUMN_TRANSFER_ID, "TEXT"},
    {n::COLUMN_FILE_INFO, "TEXT"},
};
// These stay out of kDomainColumns on purpose: the layout check demands every column listed there,
// so an older file with rows would be refused instead of extended. Rows from before the extension
// read IS_UPLOAD as 1, the default.
const StoreColumn kDomainLaterColumns[] = {
    {n::COLUMN_IS_UPLOAD, "INTEGER DEFAULT 1"},
    {n::COLUMN_RESUME_ID, "TEXT"},
    {n::COLUMN_SITE, "TEXT"},
    {n::COLUMN_USER_NAME, "TEXT"},
};

// This table has no list of later columns. A column added here would make the layout check refuse
// older files that hold rows.
const StoreColumn kRelayColumns[] = {
    {n::COLUMN_TRANSFER_ID, "TEXT PRIMARY KEY"},
    {n::COLUMN_URL, "TEXT"},
    {n::COLUMN_FILE_INFO, "TEXT"},
    {n::COLUMN_FIRST_TRANSFER_TIME, "TEXT"},
    {n::COLUMN_LAST_TRANSFER_TIME, "TEXT"},
    {n::COLUMN_RETRY, "INTEGER DEFAULT 0"},
};

}  // namespace

// A new store has an empty rootFolder, so its files cannot be opened until the caller sets the
// folder and runs Initialize.
boost::shared_ptr<CTransferInfoDBManager> CTransferInfoDBManager::GetInstance() {
  bool created = false;
  boost::shared_ptr<CTransferInfoDBManager> store = CVeloSingleton<CTransferInfoDBManager>::Get(&created);
  if (created) WriteComponentLog(L"CTransferInfoDBManager::GetInstance created\r\n");
  return store;
}

void CTransferInfoDBManager::ReleaseInstance() {
  // The released store goes with its last copy, which may be a job's.
  if (CVeloSingleton<CTransferInfoDBManager>::Release())
    WriteComponentLog(L"CTransferInfoDBManager::ReleaseInstance\r\n");
}

CTransferInfoDBManager::CTransferInfoDBManager()
    : uploadFileInfoDBs(store_kinds::kUploadFileInfo),
      uploadFileSliceDBs(store_kinds::kUploadFileSlice),
      sendRelayFileSliceDBs(store_kinds::kSendRelayFileSlice),
      downloadFileInfoDBs(store_kinds::kDownloadFileInfo),
      downloadFileSliceDBs(store_kinds::kDownloadFileSlice),
      virtualFileInfoDBs(store_kinds::kVirtualFileInfo),
      lastFolderDBs(store_kinds::kLastFolder) {}

CTransferInfoDBManager::~CTransferInfoDBManager() {
  {
    // Setting the flag under the mutex keeps the cleanup thread from testing it and then missing
    // the notice before it waits. The block ends before the join, because the thread needs this
    // mutex to read the flag.
    boost::lock_guard<boost::mutex> lock(cleanupMutex);
    stopCleanup = true;
  }
  cleanupChanged.notify_all();
  // The cleanup thread uses the store: it must be gone before the store is.
  if (cleanupThread.joinable()) cleanupThread.join();
  // No locks are taken here, so no other thread may still be using the store.
  transferInfoDB.Close();
  resumeDB.Close();
  domainDB.Close();
  relayDB.Close();
  for (CPerTransferFiles* files : {&uploadFileInfoDBs, &uploadFileSliceDBs, &sendRelayFileSliceDBs,
                                   &downloadFileInfoDBs, &downloadFileSliceDBs, &virtualFileInfoDBs, &lastFolderDBs})
    files->CloseAll();
}

std::string CTransferInfoDBManager::StoreFolder() const {
  // Without a root nothing may be made relative to the working folder.
  return rootFolder.empty() ? std::string() : JoinPathA(rootFolder, n::FOLDER_TRANSFER_INFO);
}

bool CTransferInfoDBManager::HasTransferFolder(std::string transferId) const {
  const std::string folder = StoreFolder();
  // The id is checked before it becomes part of a path, since one that is not a plain folder name
  // could lead out of the store folder.
  if (folder.empty() || !CheckTransferId("HasTransferFolder", transferId)) return false;
  std::error_code ec;
  // With an error code, a missing or unreadable folder gives false instead of an exception.
  return std::filesystem::is_directory(JoinPathA(folder, transferId), ec);
}

bool CTransferInfoDBManager::OpenSharedFile(CSqliteFile& file, const char* fileName) {
  // The caller holds the file's lock. An open file keeps its connection, so the open functions can
  // be called again and then merely repeat the table check.
  if (file.IsOpen()) return true;
  const std::string folder = StoreFolder();
  if (folder.empty()) return false;
  return file.OpenFile(folder, fileName, CSqliteFile::kOpenReadWriteCreate, CSqliteFile::kStorePragmas);
}

bool CTransferInfoDBManager::Initialize() {
  bool ok = OpenTransferInfoDB();
  MigrateTransferBaseInfoTable();
  // The open stands left of && so that it runs even when ok is already false; the other way round,
  // one failure would skip the files after it.
  ok = OpenDownloadResumeFileInfoDB() && ok;
  ok = OpenDomainDB() && ok;
  MigrateDomainTable();
  ok = OpenRelayDB() && ok;
  // This comes after the opens so that the files they create are covered too.
  if (ok) GrantServiceAccess(StoreFolder(), true);
  WriteComponentLogWith([&] {
    return (boost::wformat(L"CTransferInfoDBManager::Initialize %ls %ls\r\n") % Utf8ToWide(rootFolder) %
            (ok ? L"opened" : L"failed"))
        .str();
  });
  return ok;
}

bool CTransferInfoDBManager::OpenDownloadResumeFileInfoDB() {
  boost::unique_lock<boost::shared_mutex> lock(resumeLock);
  if (!OpenSharedFile(resumeDB, n::FILE_DOWNLOAD_RESUME_FILE_INFO)) return false;
  return MakeStoreTable(resumeDB, n::TABLE_DOWNLOAD_RESUME_FILE_INFO, kResumeColumns);
}

bool CTransferInfoDBManager::OpenDomainDB() {
  boost::lock_guard<boost::mutex> lock(domainMutex);
  if (!OpenSharedFile(domainDB, n::FILE_DOMAIN)) return false;
  return MakeStoreTable(domainDB, n::TABLE_DOMAIN, kDomainColumns);
}

// The mutex is not recursive, so this must not be called from inside OpenDomainDB, which holds it.
void CTransferInfoDBManager::MigrateDomainTable() {
  boost::lock_guard<boost::mutex> lock(domainMutex);
  // The file is also closed when MakeStoreTable refused its layout.
  if (!domainDB.IsOpen()) return;
  // This runs at each Initialize. It extends older files and also gives the later columns to a
  // table that OpenDomainDB has just made again.
  AddStoreColumns(domainDB, n::TABLE_DOMAIN, kDomainLaterColumns);
}

bool CTransferInfoDBManager::OpenRelayDB() {
  boost::lock_guard<boost::mutex> lock(relayMutex);
  if (!OpenSharedFile(relayDB, n::FILE_RELAY)) return false;
  return MakeStoreTable(relayDB, n::TABLE_RELAY_FILE_LIST, kRelayColumns);
}

bool CTransferInfoDBManager::OpenTransferUploadFileInfoDB(std::string transferId) {
  return uploadFileInfoDBs.Open("OpenTransferUploadFileInfoDB", StoreFolder(), transferId);
}

void CTransferInfoDBManager::CloseTransferUploadFileInfoDB(std::string transferId) {
  uploadFileInfoDBs.Close("CloseTransferUploadFileInfoDB", transferId);
}

void CTransferInfoDBManager::RemoveTransferUploadFileInfoDB(std::string transferId) {
  uploadFileInfoDBs.Remove("RemoveTransferUploadFileInfoDB", StoreFolder(), transferId);
  // The notice waits until Remove has returned and let go of the kind's lock, so the listener can
  // call the store without blocking itself. It goes out whatever Remove achieved, and other kinds
  // may still hold files of the transfer, so a listener should not take it as proof that nothing
  // is left.
  NotifyStateRemoved(transferId);
}

bool CTransferInfoDBManager::OpenTransferDownloadFileInfoDB(std::string transferId) {
  return downloadFileInfoDBs.Open("OpenTransferDownloadFileInfoDB", StoreFolder(), transferId);
}

void CTransferInfoDBManager::CloseTransferDownloadFileInfoDB(std::string transferId) {
  downloadFileInfoDBs.Close("CloseTransferDownloadFileInfoDB", transferId);
}

void CTransferInfoDBManager::RemoveTransferDownloadFileInfoDB(std::string transferId) {
  downloadFileInfoDBs.Remove("RemoveTransferDownloadFileInfoDB", StoreFolder(), transferId);
  NotifyStateRemoved(transferId);
}

// Slices and file records are separate sets with separate connections: opening one does not open
// the other, and a job that needs both opens both.
bool CTransferInfoDBManager::OpenTransferUploadFileSliceDB(std::string transferId) {
  return uploadFileSliceDBs.Open("OpenTransferUploadFileSliceDB", StoreFolder(), transferId);
}

void CTransferInfoDBManager::CloseTransferUploadFileSliceDB(std::string transferId) {
  uploadFileSliceDBs.Close("CloseTransferUploadFileSliceDB", transferId);
}

void CTransferInfoDBManager::RemoveTransferUploadFileSliceDB(std::string transferId) {
  uploadFileSliceDBs.Remove("RemoveTransferUploadFileSliceDB", StoreFolder(), transferId);
  NotifyStateRemoved(transferId);
}

bool CTransferInfoDBManager::OpenTransferDownloadFileSliceDB(std::string transferId) {
  return downloadFileSliceDBs.Open("OpenTransferDownloadFileSliceDB", StoreFolder(), transferId);
}

void CTransferInfoDBManager::CloseTransferDownloadFileSliceDB(std::string transferId) {
  downloadFileSliceDBs.Close("CloseTransferDownloadFileSliceDB", transferId);
}

void CTransferInfoDBManager::RemoveTransferDownloadFileSliceDB(std::string transferId) {
  // This leaves the transfer's file records alone. If both files exist, the folder survives the
  // first of the two removes and goes with the second, provided nothing else is in it.
  downloadFileSliceDBs.Remove("RemoveTransferDownloadFileSliceDB", StoreFolder(), transferId);
  NotifyStateRemoved(transferId);
}

bool CTransferInfoDBManager::OpenSendRelayFileSliceDB(std::string transferId) {
  return sendRelayFileSliceDBs.Open("OpenSendRelayFileSliceDB", StoreFolder(), transferId);
}

void CTransferInfoDBManager::CloseSendRelayFileSliceDB(std::string transferId) {
  sendRelayFileSliceDBs.Close("CloseSendRelayFileSliceDB", transferId);
}

void CTransferInfoDBManager::RemoveSendRelayFileSliceDB(std::string transferId) {
  sendRelayFileSliceDBs.Remove("RemoveSendRelayFileSliceDB", StoreFolder(), transferId);
  NotifyStateRemoved(transferId);
}

bool CTransferInfoDBManager::OpenVirtualFileInfoDB(std::string transferId, bool freshStart) {
  // This is the one kind that passes freshStart; the other opens leave that argument at its
  // default.
  return virtualFileInfoDBs.Open("OpenVirtualFileInfoDB", StoreFolder(), transferId, freshStart);
}

void CTransferInfoDBManager::RemoveVirtualFileInfoDB(std::string transferId) {
  virtualFileInfoDBs.Remove("RemoveVirtualFileInfoDB", StoreFolder(), transferId);
  NotifyStateRemoved(transferId);
}

bool CTransferInfoDBManager::OpenLastFolderDB(std::string transferId) {
  return lastFolderDBs.Open("OpenLastFolderDB", StoreFolder(), transferId);
}

void CTransferInfoDBManager::CloseLastFolderDB(std::string transferId) {
  lastFolderDBs.Close("CloseLastFolderDB", transferId);
}

bool CTransferInfoDBManager::RemoveLastFolderDB(std::string transferId) {
  lastFolderDBs.Remove("RemoveLastFolderDB", StoreFolder(), transferId);
  NotifyStateRemoved(transferId);
  // The result does not depend on Remove, so it does not show that the file is gone.
  return true;
}

