#include "page/upload/ActivateTransferManagerThread.h"

#include <boost/thread/locks.hpp>

#include "service/ComponentLog.h"

namespace {

boost::mutex instanceMutex;
boost::shared_ptr<CActivateTransferManagerThread> instance;  // guarded by instanceMutex

}  // namespace

boost::shared_ptr<CActivateTransferManagerThread> CActivateTransferManagerThread::GetInstance() {
  boost::lock_guard<boost::mutex> lock(instanceMutex);
  if (!instance) {
    instance.reset(new CActivateTransferManagerThread);
    WriteComponentLog(L"CActivateTransferManagerThread::GetInstance created\r\n");
  }
  // A thread that ended on a stop-all is joined by whoever stopped it; one
  // that is no longer joinable is started again for the next requests.
  if (!instance->thread.joinable())
    instance->thread = boost::thread(&CActivateTransferManagerThread::Run, instance.get());
  return instance;
}

CActivateTransferManagerThread::~CActivateTransferManagerThread() {
  if (thread.joinable()) {
    Push(kRequestStopAll);
    thread.join();
  }
}

void CActivateTransferManagerThread::PushStopAll() {
  Push(kRequestStopAll);
  WriteComponentLog(L"CActivateTransferManagerThread::PushStopAll\r\n");
}

void CActivateTransferManagerThread::Push(int request) {
  {
    boost::lock_guard<boost::mutex> lock(queueMutex);
    requests.push_back(request);
  }
  queueChanged.notify_all();
}

void CActivateTransferManagerThread::Run() {
  for (;;) {
    boost::unique_lock<boost::mutex> lock(queueMutex);
    queueChanged.wait(lock, [this] { return !requests.empty(); });
    const int request = requests.front();
    requests.pop_front();
    if (request == kRequestStopAll) return;
  }
}
