#include "notify/SendLogTransferManager.h"

#include <boost/format.hpp>
#include <boost/thread/locks.hpp>

#include "common/StringConvert.h"
#include "service/ComponentLog.h"

namespace {

boost::mutex instanceMutex;
boost::shared_ptr<CSendLogTransferManager> instance;  // guarded by instanceMutex

}  // namespace

boost::shared_ptr<CSendLogTransferManager> CSendLogTransferManager::GetInstance() {
  boost::lock_guard<boost::mutex> lock(instanceMutex);
  if (!instance) {
    instance.reset(new CSendLogTransferManager);
    WriteComponentLog(L"CSendLogTransferManager::GetInstance created\r\n");
  }
  return instance;
}

void CSendLogTransferManager::ReleaseInstance() {
  boost::shared_ptr<CSendLogTransferManager> released;
  {
    boost::lock_guard<boost::mutex> lock(instanceMutex);
    released.swap(instance);
  }
  if (released) WriteComponentLog(L"CSendLogTransferManager::ReleaseInstance\r\n");
}

bool CSendLogTransferManager::OpenLogDB() {
  bool ok;
  {
    boost::lock_guard<boost::mutex> lock(storeMutex);
    ok = (logFile.IsOpen() || logFile.Open(rootFolder, "transferInfo", "log")) &&
         logFile.Execute(
             "CREATE TABLE IF NOT EXISTS log_table (transferId TEXT PRIMARY KEY, url TEXT, "
             "path TEXT, count INTEGER)");
  }
  WriteComponentLog((boost::wformat(L"CSendLogTransferManager::OpenLogDB %ls %ls\r\n") %
                     Utf8ToWide(rootFolder) % (ok ? L"opened" : L"failed"))
                        .str());
  return ok;
}

void CSendLogTransferManager::Start() {
  {
    boost::lock_guard<boost::mutex> lock(storeMutex);
    if (running) return;
    running = true;
  }
  WriteComponentLog(L"CSendLogTransferManager::Start\r\n");
}
