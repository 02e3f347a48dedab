#include "startup/ServiceState.h"

#include <atomic>
#include <boost/thread/locks.hpp>

#include "notify/RemoveFilesThread.h"
#include "platform/ServiceDispatcher.h"
#include "service/ServiceManager.h"

namespace vp = velo::platform;

bool ServiceStopFlag = false;
boost::shared_mutex ServiceStopFlagMutex;
boost::mutex ServiceControlMutex;

namespace {

boost::mutex removeFilesMutex;
boost::shared_ptr<CRemoveFilesThread> RemoveFilesThreadHolder;  // guarded by removeFilesMutex

std::atomic<std::uint32_t> lastReportedState{vp::SERVICE_START_PENDING};

}  // namespace

void SetServiceStopping(bool stopping) {
  boost::unique_lock<boost::shared_mutex> lock(ServiceStopFlagMutex);
  ServiceStopFlag = stopping;
}

bool IsServiceStopping() {
  boost::shared_lock<boost::shared_mutex> lock(ServiceStopFlagMutex);
  return ServiceStopFlag;
}

void SetRemoveFilesThread(boost::shared_ptr<CRemoveFilesThread> thread) {
  boost::shared_ptr<CRemoveFilesThread> previous;
  {
    boost::lock_guard<boost::mutex> lock(removeFilesMutex);
    previous.swap(RemoveFilesThreadHolder);
    RemoveFilesThreadHolder = std::move(thread);
  }
  // The previous object (and its thread) goes outside the lock.
}

void ResetRemoveFilesThread() { SetRemoveFilesThread(nullptr); }

boost::shared_ptr<CRemoveFilesThread> GetRemoveFilesThread() {
  boost::lock_guard<boost::mutex> lock(removeFilesMutex);
  return RemoveFilesThreadHolder;
}

void ReportServiceState(std::uint32_t state) {
  const ServiceSettings& settings = CServiceManager::Settings();
  vp::SERVICE_STATUS status;
  status.dwServiceType = settings.serviceType;
  status.dwCurrentState = state;
  status.dwControlsAccepted = settings.controlsAccepted;
  lastReportedState = state;
  vp::SetServiceStatus(settings.statusHandle, status);  // failures are ignored
}

std::uint32_t LastReportedServiceState() { return lastReportedState; }
