#include "notify/RetryTransferManagerThread.h"

#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

#include "service/ComponentLog.h"

namespace {

boost::mutex instanceMutex;
boost::shared_ptr<CRetryTransferManagerThread> instance;  // guarded by instanceMutex

}  // namespace

boost::shared_ptr<CRetryTransferManagerThread> CRetryTransferManagerThread::GetInstance() {
  boost::lock_guard<boost::mutex> lock(instanceMutex);
  if (!instance) {
    instance.reset(new CRetryTransferManagerThread);
    WriteComponentLog(L"CRetryTransferManagerThread::GetInstance created\r\n");
  }
  return instance;
}

void CRetryTransferManagerThread::ReleaseInstance() {
  boost::shared_ptr<CRetryTransferManagerThread> released;
  {
    boost::lock_guard<boost::mutex> lock(instanceMutex);
    released.swap(instance);
  }
  if (released) WriteComponentLog(L"CRetryTransferManagerThread::ReleaseInstance\r\n");
}

void CRetryTransferManagerThread::LoadTransfer() {
  WriteComponentLog(L"CRetryTransferManagerThread::LoadTransfer\r\n");
}
