#include "notify/SendLogTransferManager.h"

#include <boost/format.hpp>
#include <boost/thread/locks.hpp>

#include "common/StringConvert.h"
#include "common/VeloSingleton.h"
#include "service/ComponentLog.h"

boost::shared_ptr<CSendLogTransferManager> CSendLogTransferManager::GetInstance() {
  bool created = false;
  boost::shared_ptr<CSendLogTransferManager> instance =
      CVeloSingleton<CSendLogTransferManager>::Get(&created);
  if (created) WriteComponentLog(L"CSendLogTransferManager::GetInstance created\r\n");
  return instance;
}

void CSendLogTransferManager::ReleaseInstance() {
  const boost::shared_ptr<CSendLogTransferManager> released =
      CVeloSingleton<CSendLogTransferManager>::Release();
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
  WriteComponentLogWith([&] {
    return (boost::wformat(L"CSendLogTransferManager::OpenLogDB %ls %ls\r\n") %
           Utf8ToWide(rootFolder) % (ok ? L"opened" : L"failed")).str();
  });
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
