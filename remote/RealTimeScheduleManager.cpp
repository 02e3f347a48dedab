#include "remote/RealTimeScheduleManager.h"

#include <boost/format.hpp>
#include <boost/thread/locks.hpp>

#include "common/StringConvert.h"
#include "common/VeloSingleton.h"
#include "service/ComponentLog.h"
#include "store/StoreRowValues.h"
#include "store/StoreStatements.h"
#include "transfer/model/RecordProtection.h"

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

bool CRealTimeScheduleManager::UpsertRealTimeSchedule(const std::string& scheduleId, const std::wstring& folder,
                                                      bool isTray) {
  StoreRowValues values(scheduleId);
  values.Plain("scheduleId", scheduleId);
  values.Coded("MonitoringPath", folder);
  values.Flag("isTray", isTray);
  if (values.Failed() != nullptr) return false;
  std::vector<SqlValue> bound;
  const std::string sql = values.UpsertStatement("realTime_table", "scheduleId", {"scheduleId"}, bound);
  boost::lock_guard<boost::mutex> lock(storeMutex);
  return scheduleFile.IsOpen() && ExecuteLogged(scheduleFile, sql, bound);
}

RealTimeScheduleInfo CRealTimeScheduleManager::SelectRealTimeSchedule(const std::string& scheduleId) {
  RealTimeScheduleInfo info;
  if (scheduleId.empty()) return info;
  SqlRows rows;
  {
    boost::lock_guard<boost::mutex> lock(storeMutex);
    if (!scheduleFile.IsOpen() ||
        !QueryLogged(scheduleFile, "SELECT MonitoringPath, isTray FROM realTime_table WHERE scheduleId = ?1",
                     {scheduleId}, rows))
      return info;
  }
  if (rows.rows.empty()) return info;
  const auto& row = rows.rows.front();
  if (!row[0] || row[0]->empty()) return info;
  info.MonitoringPath = DecryptRecordText(scheduleId, *row[0]);
  if (info.MonitoringPath.empty()) return info;
  info.isTray = row[1] && *row[1] == "1";
  info.scheduleId = scheduleId;
  return info;
}

bool CRealTimeScheduleManager::AddRealTimeSchedule(const std::string& scheduleId) {
  const RealTimeScheduleInfo info = SelectRealTimeSchedule(scheduleId);
  return !info.scheduleId.empty() && !info.MonitoringPath.empty() && !info.isTray;
}
