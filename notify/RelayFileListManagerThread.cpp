#include "notify/RelayFileListManagerThread.h"

#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

#include "common/VeloSingleton.h"
#include "service/ComponentLog.h"

boost::shared_ptr<CRelayFileListManagerThread> CRelayFileListManagerThread::GetInstance() {
  bool created = false;
  boost::shared_ptr<CRelayFileListManagerThread> instance =
      CVeloSingleton<CRelayFileListManagerThread>::Get(&created);
  if (created) WriteComponentLog(L"CRelayFileListManagerThread::GetInstance created\r\n");
  return instance;
}

void CRelayFileListManagerThread::ReleaseInstance() {
  const boost::shared_ptr<CRelayFileListManagerThread> released =
      CVeloSingleton<CRelayFileListManagerThread>::Release();
  if (released) WriteComponentLog(L"CRelayFileListManagerThread::ReleaseInstance\r\n");
}

void CRelayFileListManagerThread::LoadRelayFileListDB() {
  WriteComponentLog(L"CRelayFileListManagerThread::LoadRelayFileListDB\r\n");
}

void CRelayFileListManagerThread::LoadRelayFileList() {
  WriteComponentLog(L"CRelayFileListManagerThread::LoadRelayFileList\r\n");
}
