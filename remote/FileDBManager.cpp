#include "remote/FileDBManager.h"

#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

#include "common/VeloSingleton.h"
#include "service/ComponentLog.h"

boost::shared_ptr<CFileDBManager> CFileDBManager::GetInstance() {
  bool created = false;
  boost::shared_ptr<CFileDBManager> instance = CVeloSingleton<CFileDBManager>::Get(&created);
  if (created) WriteComponentLog(L"CFileDBManager::GetInstance created\r\n");
  return instance;
}

void CFileDBManager::ReleaseInstance() {
  const boost::shared_ptr<CFileDBManager> released = CVeloSingleton<CFileDBManager>::Release();
  if (released) WriteComponentLog(L"CFileDBManager::ReleaseInstance\r\n");
}
