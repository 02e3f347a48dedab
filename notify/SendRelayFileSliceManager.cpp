#include "notify/SendRelayFileSliceManager.h"

#include <boost/format.hpp>
#include <boost/thread/locks.hpp>

#include "common/StringConvert.h"
#include "common/VeloSingleton.h"
#include "service/ComponentLog.h"

boost::shared_ptr<CSendRelayFileSliceManager> CSendRelayFileSliceManager::GetInstance() {
  bool created = false;
  boost::shared_ptr<CSendRelayFileSliceManager> instance =
      CVeloSingleton<CSendRelayFileSliceManager>::Get(&created);
  if (created) WriteComponentLog(L"CSendRelayFileSliceManager::GetInstance created\r\n");
  return instance;
}

void CSendRelayFileSliceManager::ReleaseInstance() {
  const boost::shared_ptr<CSendRelayFileSliceManager> released =
      CVeloSingleton<CSendRelayFileSliceManager>::Release();
  if (released) WriteComponentLog(L"CSendRelayFileSliceManager::ReleaseInstance\r\n");
}

bool CSendRelayFileSliceManager::OpenRelayFileSliceDB(const std::string& rootFolder) {
  bool ok;
  {
    boost::lock_guard<boost::mutex> lock(storeMutex);
    ok = (sliceFile.IsOpen() || sliceFile.Open(rootFolder, "transferInfo", "relayFileSlice")) &&
         sliceFile.Execute(
             "CREATE TABLE IF NOT EXISTS relayFileSlice_table (transferId TEXT PRIMARY KEY, "
             "url TEXT, started INTEGER, finish INTEGER, retry INTEGER)");
  }
  WriteComponentLogWith([&] {
    return (boost::wformat(L"CSendRelayFileSliceManager::OpenRelayFileSliceDB %ls %ls\r\n") %
           Utf8ToWide(rootFolder) % (ok ? L"opened" : L"failed")).str();
  });
  return ok;
}

int CSendRelayFileSliceManager::LoadRelayFileSlices() {
  int64_t count;
  {
    boost::lock_guard<boost::mutex> lock(storeMutex);
    count = sliceFile.QueryInt64("SELECT COUNT(*) FROM relayFileSlice_table");
  }
  WriteComponentLogWith([&] {
    return (boost::wformat(L"CSendRelayFileSliceManager::LoadRelayFileSlices %d\r\n") %
           count).str();
  });
  return static_cast<int>(count);
}
