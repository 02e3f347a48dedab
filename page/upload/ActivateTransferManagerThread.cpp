#include "page/upload/ActivateTransferManagerThread.h"

#include <boost/thread/locks.hpp>

#include "common/VeloSingleton.h"
#include "service/ComponentLog.h"

namespace {

// Serialises the restarts of the manager's thread by GetInstance callers.
boost::mutex threadStartMutex;

}  // namespace

boost::shared_ptr<CActivateTransferManagerThread> CActivateTransferManagerThread::GetInstance() {
  bool created = false;
  boost::shared_ptr<CActivateTransferManagerThread> instance =
      CVeloSingleton<CActivateTransferManagerThread>::Get(&created);
  if (created) WriteComponentLog(L"CActivateTransferManagerThread::GetInstance created\r\n");
  boost::lock_guard<boost::mutex> lock(threadStartMutex);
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
