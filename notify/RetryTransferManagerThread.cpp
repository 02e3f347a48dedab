#include "notify/RetryTransferManagerThread.h"

#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

#include "common/VeloSingleton.h"
#include "service/ComponentLog.h"

boost::shared_ptr<CRetryTransferManagerThread> CRetryTransferManagerThread::GetInstance() {
  bool created = false;
  boost::shared_ptr<CRetryTransferManagerThread> instance =
      CVeloSingleton<CRetryTransferManagerThread>::Get(&created);
  if (created) WriteComponentLog(L"CRetryTransferManagerThread::GetInstance created\r\n");
  return instance;
}

void CRetryTransferManagerThread::ReleaseInstance() {
  const boost::shared_ptr<CRetryTransferManagerThread> released =
      CVeloSingleton<CRetryTransferManagerThread>::Release();
  if (released) WriteComponentLog(L"CRetryTransferManagerThread::ReleaseInstance\r\n");
}

void CRetryTransferManagerThread::LoadTransfer() {
  WriteComponentLog(L"CRetryTransferManagerThread::LoadTransfer\r\n");
}
