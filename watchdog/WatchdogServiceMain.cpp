#include "watchdog/WatchdogServiceMain.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/Console.h"
#include "platform/ServiceDispatcher.h"
#include "service/ServiceManager.h"
#include "service/ServiceUtility.h"
#include "watchdog/ServiceRegistry.h"
#include "watchdog/WatchdogThread.h"

namespace vp = velo::platform;

namespace {

// A control's reports and actions, and the start's last steps (watchdog
// start and the RUNNING report), each as one piece: a stop or pause that
// comes while the service starts is not undone by a RUNNING report after it.
std::mutex controlMutex;
bool halted = false;  // guarded by controlMutex: a stop or pause came last

// The accepted controls as the handler reports them. The framework's own
// field is written by the service main while it accepts controls, and a
// control may already be handled meanwhile.
std::atomic<std::uint32_t> acceptedControls{0};

// The state the handler or the main last reported. The main's wait ends on
// its own STOPPED too: the service store it asks may be gone (its root
// removed while the service ran), and then a stop would never read back.
std::atomic<std::uint32_t> reportedState{0};

void ReportState(std::uint32_t state) {
  reportedState = state;
  const ServiceSettings& settings = CServiceManager::Settings();
  vp::SERVICE_STATUS status;
  status.dwServiceType = settings.serviceType;
  status.dwCurrentState = state;
  status.dwControlsAccepted = acceptedControls;
  vp::SetServiceStatus(settings.statusHandle, status);  // no handle in console start; failures ignored
}

void AcceptControls(CServiceManager& manager, std::uint32_t controls) {
  manager.AddAcceptedControls(controls);
  acceptedControls |= controls;
}

}  // namespace

std::uint32_t WatchdogCtrlHandler(std::uint32_t control, std::uint32_t, void*, void*) {
  // Stop and pause both end the watchdog; continue starts it again.
  struct Step {
    std::uint32_t control, pending, final;
    bool halt;
  };
  static constexpr Step kSteps[] = {
      {vp::SERVICE_CONTROL_STOP, vp::SERVICE_STOP_PENDING, vp::SERVICE_STOPPED, true},
      {vp::SERVICE_CONTROL_PAUSE, vp::SERVICE_PAUSE_PENDING, vp::SERVICE_PAUSED, true},
      {vp::SERVICE_CONTROL_CONTINUE, vp::SERVICE_CONTINUE_PENDING, vp::SERVICE_RUNNING, false},
  };
  std::lock_guard<std::mutex> lock(controlMutex);
  for (const Step& step : kSteps) {
    if (step.control != control) continue;
    ReportState(step.pending);
    if (step.halt)
      StopWatchdogThread();
    else
      StartWatchdogThread();
    halted = step.halt;
    ReportState(step.final);
  }
  return vp::NO_ERROR;
}

std::uint32_t WatchdogServiceMain(std::uint32_t, wchar_t**) {
  CServiceManager manager;
  CServiceUtility utility;
  ServiceSettings& settings = CServiceManager::Settings();
  ReadServiceRegistry();
  const bool console = vp::HasConsoleWindow();
  if (!console && vp::RegisterServiceCtrlHandlerEx(settings.serviceName, WatchdogCtrlHandler, nullptr,
                                                   &settings.statusHandle) != vp::ERROR_SUCCESS)
    return 0;
  acceptedControls = settings.controlsAccepted;
  ReportState(vp::SERVICE_START_PENDING);
  AcceptControls(manager, vp::SERVICE_ACCEPT_STOP);
  AcceptControls(manager, vp::SERVICE_ACCEPT_PAUSE_CONTINUE);
  {
    std::lock_guard<std::mutex> lock(controlMutex);
    if (!halted) {
      StartWatchdogThread();
      ReportState(vp::SERVICE_RUNNING);
    }
  }
  if (console) {
    // Nothing stops a console start but the end of the process.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  for (;;) {
    if (reportedState == vp::SERVICE_STOPPED) break;
    const std::uint32_t state = manager.QueryServiceState();
    if (state == vp::SERVICE_STOPPED) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(state == vp::SERVICE_PAUSED ? 1000 : 500));
  }
  // The service is stopped; the watchdog ends at its next wait, or once the
  // command it runs returns, before the process does.
  JoinWatchdogThread();
  return 0;
}
