/*
 * Keeps the process-wide manager and its stopped mark. Release sets the mark under the exclusive
 * lock before it gives up the pointer, so code still holding a copy learns from IsStopped that its
 * manager has ended.
 */
#include "remote/LastFolderMonitoringManager.h"

#include <boost/thread/locks.hpp>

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
  // This local copy keeps the manager and its mutex alive until the function returns.
  const boost::shared_ptr<CLastFolderMonitoringManager> current = CVeloSingleton<CLastFolderMonitoringManager>::Current();
  if (!current) return;
  {
    boost::unique_lock<boost::shared_mutex> lock(current->stateMutex);
    current->stopped = true;
  }
  CVeloSingleton<CLastFolderMonitoringManager>::ReleaseIf(current);
  WriteComponentLog(L"CLastFolderMonitoringManager::ReleaseInstance\r\n");
}

bool CLastFolderMonitoringManager::IsStopped() const {
  boost::shared_lock<boost::shared_mutex> lock(stateMutex);
  return stopped;
}
