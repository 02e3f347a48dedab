/*
 * Keeps the stopping flag, the last reported state and the file-removal thread, and lets threads
 * wait for a stop. Writers change the flag or state first and then call NotifyChange; waiters
 * sleep on one shared condition variable and test their own predicate.
 */
#include "startup/ServiceState.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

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

// Signalled whenever the reported state or the stopping flag changes.
std::mutex changeMutex;
std::condition_variable changed;

void NotifyChange() {
  // Taking the lock orders the change before a waiter's predicate check, so
  // no wake-up is lost between its check and its wait.
  { std::lock_guard<std::mutex> lock(changeMutex); }
  changed.notify_all();
}

// The predicate is tested before sleeping and after each wake-up, so a state that already holds
// returns true at once; at the limit its current value is returned.
bool WaitFor(std::chrono::milliseconds limit, bool (*holds)()) {
  std::unique_lock<std::mutex> lock(changeMutex);
  return changed.wait_for(lock, limit, holds);
}

}  // namespace

void SetServiceStopping(bool stopping) {
  boost::unique_lock<boost::shared_mutex> lock(ServiceStopFlagMutex);
  ServiceStopFlag = stopping;
  // Released before NotifyChange takes changeMutex: a waiter holds changeMutex while its predicate
  // locks the flag mutex, so keeping both here could deadlock.
  lock.unlock();
  NotifyChange();
}

bool IsServiceStopping() {
  boost::shared_lock<boost::shared_mutex> lock(ServiceStopFlagMutex);
  return ServiceStopFlag;
}

void SetRemoveFilesThread(boost::shared_ptr<CRemoveFilesThread> thread) {
  boost::shared_ptr<CRemoveFilesThread> previous;
  {
    boost::lock_guard<boost::mutex> lock(removeFilesMutex);
    // The swap moves the old thread object out, so its destructor, which joins, does not run under
    // removeFilesMutex.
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
  // Recorded before the notification, so woken waiters see the new state, and regardless of
  // whether SetServiceStatus succeeds.
  lastReportedState = state;
  vp::SetServiceStatus(settings.statusHandle, status);  // failures are ignored
  NotifyChange();
}

std::uint32_t LastReportedServiceState() { return lastReportedState; }

bool WaitForServiceStopped(std::chrono::milliseconds limit) {
  return WaitFor(limit, [] { return LastReportedServiceState() == vp::SERVICE_STOPPED; });
}

bool WaitForServiceStopping(std::chrono::milliseconds limit) {
  return WaitFor(limit, [] { return IsServiceStopping(); });
}
