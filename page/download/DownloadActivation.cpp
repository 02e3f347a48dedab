/*
 * Holds one process-wide activation pointer behind a mutex; readers get their own shared
 * reference.
 */
#include "page/download/DownloadActivation.h"

#include <mutex>

namespace {

std::mutex activationMutex;
boost::shared_ptr<CDownloadActivation> registered;  // guarded by activationMutex

}  // namespace

void SetDownloadActivation(boost::shared_ptr<CDownloadActivation> activation) {
  std::lock_guard<std::mutex> lock(activationMutex);
  // The previous object is released with the parameter, after the lock is gone, so its destructor
  // may call back here.
  registered.swap(activation);
}

boost::shared_ptr<CDownloadActivation> GetDownloadActivation() {
  std::lock_guard<std::mutex> lock(activationMutex);
  return registered;
}
