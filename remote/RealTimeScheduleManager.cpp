#include "remote/RealTimeScheduleManager.h"

#include <boost/format.hpp>
#include <boost/thread/locks.hpp>

#include "common/StringConvert.h"
#include "common/VeloSingleton.h"
#include "service/ComponentLog.h"

boost::shared_ptr<CRealTimeScheduleManager> CRealTimeScheduleManager::GetInstance() {
  bool created = false;
  boost::shared_ptr<CRealTimeScheduleManager> instance =
      CVeloSingleton<CRealTimeScheduleManager>::Get(&created);
  if (created) WriteComponentLog(L"CRealTimeScheduleManager::GetInstance created\r\n");
  return instance;
}

void CRealTimeScheduleManager::ReleaseInstance() {
  const boost::shared_ptr<CRealTimeScheduleManager> released =
      CVeloSingleton<CRealTimeScheduleManager>::Release();
  if (released) WriteComponentLog(L"CRealTimeScheduleManager::ReleaseInstance\r\n");
}

bool CRealTimeScheduleManager::OpenRealTimeDB() {
  bool ok;
  {
    boost::lock_guard<boost::mutex> lock(storeMutex);
    ok = (scheduleFile.IsOpen() || scheduleFile.Open(rootFolder, "fileInfo", "realTime")) &&
         scheduleFile.Execute(
             "CREATE TABLE IF NOT EXISTS realTime_table (scheduleId TEXT PRIMARY KEY, "
             "MonitoringPath TEXT, isTray INTEGER)");
  }
  WriteComponentLogWith([&] {
    return (boost::wformat(L"CRealTimeScheduleManager::OpenRealTimeDB %ls %ls\r\n") %
           Utf8ToWide(rootFolder) % (ok ? L"opened" : L"failed")).str();
  });
  return ok;
}

int CRealTimeScheduleManager::StartRealTimeSchedules() {
  int64_t count;
  {
    boost::lock_guard<boost::mutex> lock(storeMutex);
    count = scheduleFile.QueryInt64("SELECT COUNT(*) FROM realTime_table");
  }
  WriteComponentLogWith([&] {
    return (boost::wformat(L"CRealTimeScheduleManager::StartRealTimeSchedules %d\r\n") %
           count).str();
  });
  return static_cast<int>(count);
}
