#include "remote/FileDBManager.h"

#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

#include "service/ComponentLog.h"

namespace {

boost::mutex instanceMutex;
boost::shared_ptr<CFileDBManager> instance;  // guarded by instanceMutex

}  // namespace

boost::shared_ptr<CFileDBManager> CFileDBManager::GetInstance() {
  boost::lock_guard<boost::mutex> lock(instanceMutex);
  if (!instance) {
    instance.reset(new CFileDBManager);
    WriteComponentLog(L"CFileDBManager::GetInstance created\r\n");
  }
  return instance;
}

void CFileDBManager::ReleaseInstance() {
  boost::shared_ptr<CFileDBManager> released;
  {
    boost::lock_guard<boost::mutex> lock(instanceMutex);
    released.swap(instance);
  }
  if (released) WriteComponentLog(L"CFileDBManager::ReleaseInstance\r\n");
}
