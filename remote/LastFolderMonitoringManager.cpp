#include "remote/LastFolderMonitoringManager.h"

#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

#include "service/ComponentLog.h"

namespace {

boost::mutex instanceMutex;
boost::shared_ptr<CLastFolderMonitoringManager> instance;  // guarded by instanceMutex

}  // namespace

boost::shared_ptr<CLastFolderMonitoringManager> CLastFolderMonitoringManager::GetInstance() {
  boost::lock_guard<boost::mutex> lock(instanceMutex);
  if (!instance) {
    instance.reset(new CLastFolderMonitoringManager);
    WriteComponentLog(L"CLastFolderMonitoringManager::GetInstance created\r\n");
  }
  return instance;
}

void CLastFolderMonitoringManager::ReleaseInstance() {
  boost::shared_ptr<CLastFolderMonitoringManager> released;
  {
    boost::lock_guard<boost::mutex> lock(instanceMutex);
    released.swap(instance);
  }
  if (!released) return;
  released->stopFlag = true;
  WriteComponentLog(L"CLastFolderMonitoringManager::ReleaseInstance\r\n");
}
