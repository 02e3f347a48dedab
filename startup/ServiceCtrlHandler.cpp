/*
 * Maps service controls and console interrupts to the component sequences. Each branch that acts
 * holds ServiceControlMutex throughout, so it waits for a running start-up or earlier control to
 * finish. Other controls return NO_ERROR without taking the lock.
 */
#include "startup/ServiceCtrlHandler.h"

#include <boost/thread/locks.hpp>

#include "common/VeloLog.h"
#include "platform/ServiceTypes.h"
#include "service/ServiceManager.h"
#include "startup/ServiceComponents.h"
#include "startup/ServiceState.h"
#include "startup/TrayLauncher.h"

namespace vp = velo::platform;

std::uint32_t ServiceCtrlHandler(std::uint32_t control, std::uint32_t eventType, void*, void*) {
  CServiceManager manager;
  CVeloLog log;
  switch (control) {
    case vp::SERVICE_CONTROL_STOP:
    case vp::SERVICE_CONTROL_PRESHUTDOWN: {
      boost::lock_guard<boost::mutex> lock(ServiceControlMutex);
      RunStopSequence();
      break;
    }
    case vp::SERVICE_CONTROL_SHUTDOWN: {
      boost::lock_guard<boost::mutex> lock(ServiceControlMutex);
      // Read under the lock: a shutdown that waited behind a pre-shutdown sees STOPPED and does
      // not run the sequence again.
      if (LastReportedServiceState() != vp::SERVICE_STOPPED) RunStopSequence();
      break;
    }
    case vp::SERVICE_CONTROL_PAUSE: {
      boost::lock_guard<boost::mutex> lock(ServiceControlMutex);
      RunPauseSequence();
      break;
    }
    case vp::SERVICE_CONTROL_CONTINUE: {
      boost::lock_guard<boost::mutex> lock(ServiceControlMutex);
      RunContinueSequence();
      break;
    }
    case vp::SERVICE_CONTROL_SESSIONCHANGE:
      if (eventType == vp::WTS_SESSION_LOGON) {
        boost::lock_guard<boost::mutex> lock(ServiceControlMutex);
        // A pause may have left the flag set; the launcher thread reads it, so it is cleared
        // before that thread starts.
        SetServiceStopping(false);
        RunExecuteVelorunThread();
      }
      break;
    default:  // interrogate and the rest: nothing
      break;
  }
  return vp::NO_ERROR;
}

bool ServiceConsoleHandler(std::uint32_t) {
  boost::lock_guard<boost::mutex> lock(ServiceControlMutex);
  if (LastReportedServiceState() != vp::SERVICE_STOPPED) RunStopSequence();
  return true;
}
