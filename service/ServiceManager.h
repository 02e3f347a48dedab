#pragma once
// The small service framework both programs share: one process-wide record of
// the service's settings, and the operations that install, remove, start,
// stop and query the service through the service control layer.
#include <cstdint>
#include <string>

#include "platform/ServiceDispatcher.h"
#include "platform/ServiceTypes.h"

// Command modes chosen on the command line; the lowest given wins.
enum ServiceCommandMode : int {
  SERVICE_MODE_UNINSTALL = 0,
  SERVICE_MODE_INSTALL = 1,
  SERVICE_MODE_CONSOLE_START = 2,
  SERVICE_MODE_STOP = 3,
  SERVICE_MODE_START = 4,
  SERVICE_MODE_NONE = 255,  // run under the service control layer
};

// The process-wide service settings. The first CServiceManager fills the
// defaults; afterwards only the process entry (names, description), the
// service main (status handle) and AddAcceptedControls change it. No lock:
// the process entry writes it before other threads exist, and later writers
// are the service's own start-up.
struct ServiceSettings {
  std::wstring serviceName;   // default: executable file name without extension
  std::wstring displayName;   // default: the service name
  std::wstring description;
  std::wstring imagePath;     // default: full path of the running executable
  std::wstring loadOrderGroup;
  std::uint32_t desiredAccess = velo::platform::SERVICE_ALL_ACCESS;
  std::uint32_t serviceType = velo::platform::SERVICE_WIN32_OWN_PROCESS;  // also in every report
  std::uint32_t startType = velo::platform::SERVICE_AUTO_START;
  std::uint32_t errorControl = velo::platform::SERVICE_ERROR_NORMAL;
  std::wstring dependencies;
  std::wstring accountName;   // empty: the service runs as the starting user
  std::wstring password;      // never stored
  velo::platform::SERVICE_STATUS_HANDLE statusHandle = nullptr;
  std::uint32_t controlsAccepted = 0;  // dwControlsAccepted of every report
  int commandMode = SERVICE_MODE_NONE;
};

class CServiceManager {
 public:
  // The first construction in the process fills the settings' defaults.
  CServiceManager();
  virtual ~CServiceManager();

  static ServiceSettings& Settings();

  // Interrogates the service; a service that is not running reads as
  // SERVICE_STOPPED with result 0. ERROR_INVALID_HANDLE when the service
  // control layer cannot be opened, else the layer's error.
  std::uint32_t QueryStatus(velo::platform::SERVICE_STATUS* status);
  // The service's state; 1 (stopped) when it is not running, 0 when the state
  // cannot be read.
  std::uint32_t QueryServiceState();
  // Stops the service unless it is stopped and waits for SERVICE_STOPPED:
  // up to 29 seconds, the state looked at every 10 ms so that the wait ends
  // as soon as the service has stopped; WAIT_TIMEOUT after that. A state
  // that can no longer be read ends the wait with that error.
  std::uint32_t StopService();
  // Starts the service unless it runs and waits for SERVICE_RUNNING the same
  // way; a service that stops (or whose process ends) before it runs ends
  // the wait at once with ERROR_PROCESS_ABORTED.
  std::uint32_t StartService();
  // Creates the service from the settings and sets its description; the
  // service is not started.
  std::uint32_t Install();
  // Stops the service when it is not stopped, then deletes it.
  std::uint32_t Uninstall();
  // Adds accepted controls and reports the present state with them. When
  // the state cannot be read nothing is reported (result 0) and the bits
  // take effect with the next report.
  std::uint32_t AddAcceptedControls(std::uint32_t controls);
  // The system's text for a Win32 error code, with its trailing line break;
  // empty for an unknown code.
  std::wstring FormatErrorMessage(std::uint32_t code);
};
