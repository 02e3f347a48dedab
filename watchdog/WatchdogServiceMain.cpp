#include "watchdog/WatchdogServiceMain.h"

#include <condition_variable>
#include <mutex>

#include "platform/Console.h"
#include "platform/ServiceDispatcher.h"
#include "service/ServiceManager.h"
#include "service/ServiceUtility.h"

// A minimal service main for velomgr: it only lets the service be started
// and stopped; the watchdog itself does not run yet.
// It registers its control handler, reports RUNNING and waits for a stop or
// shutdown control (SIGTERM is one; Ctrl-C in console start), then reports
// STOPPED.

namespace vp = velo::platform;

namespace {

std::mutex g_stopMutex;  // guards g_stopRequested
std::condition_variable g_stopChanged;
bool g_stopRequested = false;

void RequestStop() {
  {
    std::lock_guard<std::mutex> lock(g_stopMutex);
    g_stopRequested = true;
  }
  g_stopChanged.notify_all();
}

void ReportState(std::uint32_t state) {
  const ServiceSettings& settings = CServiceManager::Settings();
  vp::SERVICE_STATUS status;
  status.dwServiceType = settings.serviceType;
  status.dwCurrentState = state;
  status.dwControlsAccepted = settings.controlsAccepted;
  vp::SetServiceStatus(settings.statusHandle, status);  // no handle in console start
}

std::uint32_t MinimalCtrlHandler(std::uint32_t control, std::uint32_t, void*, void*) {
  switch (control) {
    case vp::SERVICE_CONTROL_STOP:
    case vp::SERVICE_CONTROL_SHUTDOWN:
      ReportState(vp::SERVICE_STOP_PENDING);
      RequestStop();
      return vp::NO_ERROR;
    case vp::SERVICE_CONTROL_INTERROGATE: return vp::NO_ERROR;
    default: return vp::ERROR_CALL_NOT_IMPLEMENTED;
  }
}

bool MinimalConsoleHandler(std::uint32_t) {
  RequestStop();
  return true;
}

}  // namespace

std::uint32_t WatchdogServiceMain(std::uint32_t, wchar_t**) {
  CServiceManager manager;
  CServiceUtility utility;
  ServiceSettings& settings = CServiceManager::Settings();
  if (!vp::HasConsoleWindow()) {
    if (vp::RegisterServiceCtrlHandlerEx(settings.serviceName, MinimalCtrlHandler, nullptr,
                                         &settings.statusHandle) != vp::ERROR_SUCCESS)
      return 0;
  } else {
    vp::SetConsoleCtrlHandler(MinimalConsoleHandler, true);
  }
  settings.controlsAccepted |= vp::SERVICE_ACCEPT_STOP | vp::SERVICE_ACCEPT_SHUTDOWN;
  ReportState(vp::SERVICE_RUNNING);
  {
    std::unique_lock<std::mutex> lock(g_stopMutex);
    g_stopChanged.wait(lock, [] { return g_stopRequested; });
  }
  ReportState(vp::SERVICE_STOPPED);
  return 0;
}
