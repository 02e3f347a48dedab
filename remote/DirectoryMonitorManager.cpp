#include "remote/DirectoryMonitorManager.h"

#include <boost/format.hpp>
#include <boost/thread/locks.hpp>

#include "common/StringConvert.h"
#include "common/VeloSingleton.h"
#include "service/ComponentLog.h"
#include "service/VelosvcConfig.h"
#include "store/StoreStatements.h"
#include "tray/VelotrayManager.h"

boost::shared_ptr<CDirectoryMonitorManager> CDirectoryMonitorManager::GetInstance() {
  bool created = false;
  boost::shared_ptr<CDirectoryMonitorManager> instance =
      CVeloSingleton<CDirectoryMonitorManager>::Get(&created);
  if (created) WriteComponentLog(L"CDirectoryMonitorManager::GetInstance created\r\n");
  return instance;
}

void CDirectoryMonitorManager::ReleaseInstance() {
  const boost::shared_ptr<CDirectoryMonitorManager> released =
      CVeloSingleton<CDirectoryMonitorManager>::Release();
  if (released) WriteComponentLog(L"CDirectoryMonitorManager::ReleaseInstance\r\n");
}

bool CDirectoryMonitorManager::OpenDirectoryMonitorDB() {
  bool ok;
  {
    boost::lock_guard<boost::mutex> lock(storeMutex);
    ok = (monitorFile.IsOpen() || monitorFile.Open(rootFolder, "fileInfo", "directoryMonitor")) &&
         monitorFile.Execute(
             "CREATE TABLE IF NOT EXISTS directory_monitor_table (uuid TEXT PRIMARY KEY, "
             "monitoringPath TEXT)");
  }
  WriteComponentLogWith([&] {
    return (boost::wformat(L"CDirectoryMonitorManager::OpenDirectoryMonitorDB %ls %ls\r\n") %
           Utf8ToWide(rootFolder) % (ok ? L"opened" : L"failed")).str();
  });
  return ok;
}

void CDirectoryMonitorManager::RestoreDirectoryMonitors() {}

void CDirectoryMonitorManager::RemoveAllDirectoryMonitors(bool alsoRows) {
  CVelotrayManager::GetInstance()->RemoveAllDirectoryMonitor(CVelosvcConfig::GetInstance()->GetUserName());
  if (!alsoRows) return;
  boost::lock_guard<boost::mutex> lock(storeMutex);
  if (monitorFile.IsOpen()) ExecuteLogged(monitorFile, "DELETE FROM directory_monitor_table");
}
