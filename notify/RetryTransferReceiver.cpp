#include "notify/RetryTransferReceiver.h"

#include <mutex>

#include "common/VeloSingleton.h"
#include "notify/RetryTransferManagerThread.h"

namespace {

std::mutex receiverMutex;
boost::shared_ptr<CRetryTransferReceiver> registered;  // guarded by receiverMutex

}  // namespace

void SetRetryTransferReceiver(boost::shared_ptr<CRetryTransferReceiver> receiver) {
  {
    std::lock_guard<std::mutex> lock(receiverMutex);
    registered.swap(receiver);
  }
  // A transfer that came due while nobody took it is handed over now.
  if (const auto scheduler = CVeloSingleton<CRetryTransferManagerThread>::Current()) scheduler->WakeScheduler();
}

boost::shared_ptr<CRetryTransferReceiver> GetRetryTransferReceiver() {
  std::lock_guard<std::mutex> lock(receiverMutex);
  return registered;
}
