#include "notify/RelayFileListManagerThread.h"

#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

#include "service/ComponentLog.h"

namespace {

boost::mutex instanceMutex;
boost::shared_ptr<CRelayFileListManagerThread> instance;  // guarded by instanceMutex

}  // namespace

boost::shared_ptr<CRelayFileListManagerThread> CRelayFileListManagerThread::GetInstance() {
  boost::lock_guard<boost::mutex> lock(instanceMutex);
  if (!instance) {
    instance.reset(new CRelayFileListManagerThread);
    WriteComponentLog(L"CRelayFileListManagerThread::GetInstance created\r\n");
  }
  return instance;
}

void CRelayFileListManagerThread::ReleaseInstance() {
  boost::shared_ptr<CRelayFileListManagerThread> released;
  {
    boost::lock_guard<boost::mutex> lock(instanceMutex);
    released.swap(instance);
  }
  if (released) WriteComponentLog(L"CRelayFileListManagerThread::ReleaseInstance\r\n");
}

void CRelayFileListManagerThread::LoadRelayFileListDB() {
  WriteComponentLog(L"CRelayFileListManagerThread::LoadRelayFileListDB\r\n");
}

void CRelayFileListManagerThread::LoadRelayFileList() {
  WriteComponentLog(L"CRelayFileListManagerThread::LoadRelayFileList\r\n");
}
