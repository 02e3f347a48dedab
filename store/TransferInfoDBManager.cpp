#include "store/TransferInfoDBManager.h"

#include <boost/format.hpp>
#include <boost/thread/locks.hpp>

#include "common/StringConvert.h"
#include "service/ComponentLog.h"

namespace {

boost::mutex instanceMutex;
boost::shared_ptr<CTransferInfoDBManager> instance;  // guarded by instanceMutex

const char kFolder[] = "transferInfo";

}  // namespace

boost::shared_ptr<CTransferInfoDBManager> CTransferInfoDBManager::GetInstance() {
  boost::lock_guard<boost::mutex> lock(instanceMutex);
  if (!instance) {
    instance.reset(new CTransferInfoDBManager);
    WriteComponentLog(L"CTransferInfoDBManager::GetInstance created\r\n");
  }
  return instance;
}

void CTransferInfoDBManager::ReleaseInstance() {
  boost::shared_ptr<CTransferInfoDBManager> released;
  {
    boost::lock_guard<boost::mutex> lock(instanceMutex);
    released.swap(instance);
  }
  if (released) WriteComponentLog(L"CTransferInfoDBManager::ReleaseInstance\r\n");
}

CTransferInfoDBManager::~CTransferInfoDBManager() {
  {
    boost::lock_guard<boost::mutex> lock(cleanupMutex);
    stopCleanup = true;
  }
  cleanupChanged.notify_all();
  if (cleanupThread.joinable()) cleanupThread.join();
}

bool CTransferInfoDBManager::Initialize() {
  boost::lock_guard<boost::mutex> lock(fileMutex);
  bool ok = true;
  if (!transferInfoFile.IsOpen()) ok &= transferInfoFile.Open(rootFolder, kFolder, "transferInfo");
  ok &= transferInfoFile.Execute(
      "CREATE TABLE IF NOT EXISTS transferBaseInfo_table (transferId TEXT PRIMARY KEY)");
  if (!resumeFile.IsOpen()) ok &= resumeFile.Open(rootFolder, kFolder, "downloadResumeFileInfo");
  ok &= resumeFile.Execute(
      "CREATE TABLE IF NOT EXISTS downloadResumeFileInfo_table "
      "(uuid TEXT PRIMARY KEY, transferId TEXT, value TEXT, insertTime INTEGER)");
  if (!domainFile.IsOpen()) ok &= domainFile.Open(rootFolder, kFolder, "domain");
  ok &= domainFile.Execute(
      "CREATE TABLE IF NOT EXISTS domain_table (transferId TEXT PRIMARY KEY, domain TEXT, "
      "fileInfo TEXT, isUpload INTEGER, resumeId TEXT, site TEXT, userName TEXT)");
  if (!relayFile.IsOpen()) ok &= relayFile.Open(rootFolder, kFolder, "relay");
  ok &= relayFile.Execute(
      "CREATE TABLE IF NOT EXISTS relayFileList_table (transferId TEXT PRIMARY KEY, url TEXT, "
      "fileInfo TEXT, retry INTEGER, firstTransferTime INTEGER, lastTransferTime INTEGER)");
  WriteComponentLog((boost::wformat(L"CTransferInfoDBManager::Initialize %ls %ls\r\n") %
                     Utf8ToWide(rootFolder) % (ok ? L"opened" : L"failed"))
                        .str());
  return ok;
}

void CTransferInfoDBManager::StartCleanupThread() {
  boost::lock_guard<boost::mutex> lock(cleanupMutex);
  if (cleanupThread.joinable() || stopCleanup) return;
  cleanupThread = boost::thread(&CTransferInfoDBManager::CleanupThreadProc, this);
  WriteComponentLog(L"CTransferInfoDBManager::StartCleanupThread\r\n");
}

void CTransferInfoDBManager::CleanupThreadProc() {
  boost::unique_lock<boost::mutex> lock(cleanupMutex);
  while (!stopCleanup) {
    // The round that removes records older than kCleanupMaxAgeSeconds
    // belongs to the store's records, which this form does not keep yet.
    cleanupChanged.wait_for(lock, boost::chrono::seconds(kCleanupPeriodSeconds),
                            [this] { return stopCleanup; });
  }
}
