#include "remote/LocalKeyDBManager.h"

#include <boost/format.hpp>
#include <boost/thread/locks.hpp>

#include "common/StringConvert.h"
#include "common/VeloSingleton.h"
#include "service/ComponentLog.h"

boost::shared_ptr<CLocalKeyDBManager> CLocalKeyDBManager::GetInstance() {
  bool created = false;
  boost::shared_ptr<CLocalKeyDBManager> instance =
      CVeloSingleton<CLocalKeyDBManager>::Get(&created);
  if (created) WriteComponentLog(L"CLocalKeyDBManager::GetInstance created\r\n");
  return instance;
}

void CLocalKeyDBManager::ReleaseInstance() {
  const boost::shared_ptr<CLocalKeyDBManager> released =
      CVeloSingleton<CLocalKeyDBManager>::Release();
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
  WriteComponentLogWith([&] {
    return (boost::wformat(L"CLocalKeyDBManager::OpenKeyDB %ls %ls\r\n") %
           Utf8ToWide(rootFolder) % (ok ? L"opened" : L"failed")).str();
  });
  return ok;
}
