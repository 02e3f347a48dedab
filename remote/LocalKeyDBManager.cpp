#include "remote/LocalKeyDBManager.h"

#include <boost/format.hpp>
#include <boost/thread/locks.hpp>

#include "common/StringConvert.h"
#include "service/ComponentLog.h"

namespace {

boost::mutex instanceMutex;
boost::shared_ptr<CLocalKeyDBManager> instance;  // guarded by instanceMutex

}  // namespace

boost::shared_ptr<CLocalKeyDBManager> CLocalKeyDBManager::GetInstance() {
  boost::lock_guard<boost::mutex> lock(instanceMutex);
  if (!instance) {
    instance.reset(new CLocalKeyDBManager);
    WriteComponentLog(L"CLocalKeyDBManager::GetInstance created\r\n");
  }
  return instance;
}

void CLocalKeyDBManager::ReleaseInstance() {
  boost::shared_ptr<CLocalKeyDBManager> released;
  {
    boost::lock_guard<boost::mutex> lock(instanceMutex);
    released.swap(instance);
  }
  if (released) WriteComponentLog(L"CLocalKeyDBManager::ReleaseInstance\r\n");
}

bool CLocalKeyDBManager::OpenKeyDB() {
  bool ok;
  {
    boost::lock_guard<boost::mutex> lock(storeMutex);
    ok = (keyFile.IsOpen() || keyFile.Open(rootFolder, "key", "key")) &&
         keyFile.Execute(
             "CREATE TABLE IF NOT EXISTS key_table (name TEXT PRIMARY KEY, value TEXT)");
  }
  WriteComponentLog((boost::wformat(L"CLocalKeyDBManager::OpenKeyDB %ls %ls\r\n") %
                     Utf8ToWide(rootFolder) % (ok ? L"opened" : L"failed"))
                        .str());
  return ok;
}
