#include "remote/LastFolderMonitoringManager.h"

#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

#include "common/VeloSingleton.h"
#include "service/ComponentLog.h"

boost::shared_ptr<CLastFolderMonitoringManager> CLastFolderMonitoringManager::GetInstance() {
  bool created = false;
  boost::shared_ptr<CLastFolderMonitoringManager> instance =
      CVeloSingleton<CLastFolderMonitoringManager>::Get(&created);
  if (created) WriteComponentLog(L"CLastFolderMonitoringManager::GetInstance created\r\n");
  return instance;
}

void CLastFolderMonitoringManager::ReleaseInstance() {
  const boost::shared_ptr<CLastFolderMonitoringManager> released =
      CVeloSingleton<CLastFolderMonitoringManager>::Release();
  if (!released) return;
  released->stopFlag = true;
  WriteComponentLog(L"CLastFolderMonitoringManager::ReleaseInstance\r\n");
}
