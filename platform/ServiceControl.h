#pragma once
// The controller side of the service layer, shaped after the Windows service
// control manager: create, open, delete, start and control services.
//
// A service is its registry key HKLM "SYSTEM\CurrentControlSet\Services\<name>"
// (ImagePath, DisplayName, Description, Start, Type, ErrorControl). Starting
// runs the ImagePath as a detached process in a new session with its standard
// streams on /dev/null; the process's dispatcher (ServiceDispatcher.h) takes
// controls on a Unix-domain socket under $VELOTRA_ROOT/run/ and answers with
// the status its service last reported. A service whose process is gone
// (ended or killed) is stopped. Every call returns a Win32 error code.
#include <string>

#include "platform/ServiceTypes.h"

namespace velo::platform {

struct ScHandleObject {
  bool manager = false;
  std::wstring serviceName;  // the key's own name, for service handles
};
using SC_HANDLE = ScHandleObject*;

// What CreateService writes. Dependencies, account and password are taken
// for the caller's sake: services run as the user that starts them, and no
// password is stored.
struct ServiceConfig {
  std::wstring serviceName;
  std::wstring displayName;
  DWORD desiredAccess = SERVICE_ALL_ACCESS;
  DWORD serviceType = SERVICE_WIN32_OWN_PROCESS;
  DWORD startType = SERVICE_DEMAND_START;
  DWORD errorControl = SERVICE_ERROR_NORMAL;
  std::wstring imagePath;  // program path, quoted when it holds blanks, then arguments
  std::wstring loadOrderGroup;
  std::wstring dependencies;
  std::wstring accountName;
  std::wstring password;
};

// ERROR_ACCESS_DENIED when SC_MANAGER_CREATE_SERVICE is asked for and the
// service database (the registry store) cannot be written.
DWORD OpenSCManager(DWORD desiredAccess, SC_HANDLE* manager);
// ERROR_SERVICE_EXISTS when the key exists; ERROR_SERVICE_MARKED_FOR_DELETE
// when it exists and awaits deletion; ERROR_INVALID_NAME for an empty name or
// one holding "\" or "/".
DWORD CreateService(SC_HANDLE manager, const ServiceConfig& config, SC_HANDLE* service);
// ChangeServiceConfig2 with SERVICE_CONFIG_DESCRIPTION.
DWORD ChangeServiceDescription(SC_HANDLE service, const std::wstring& description);
// Names compare without regard to case. ERROR_SERVICE_DOES_NOT_EXIST.
DWORD OpenService(SC_HANDLE manager, const std::wstring& serviceName, DWORD desiredAccess,
                  SC_HANDLE* service);
// A stopped service's key is removed at once. A running one is marked
// ("DeleteFlag") and removed when it stops; until then it cannot be started
// or deleted again (ERROR_SERVICE_MARKED_FOR_DELETE).
DWORD DeleteService(SC_HANDLE service);
// Starts the service process and returns once its dispatcher answers
// (the service is then START_PENDING or later). ERROR_SERVICE_ALREADY_RUNNING,
// ERROR_FILE_NOT_FOUND / ERROR_ACCESS_DENIED when the program cannot be run,
// ERROR_PROCESS_ABORTED when it ends before its dispatcher answers,
// ERROR_SERVICE_REQUEST_TIMEOUT (the process is killed) after 30 seconds.
DWORD StartService(SC_HANDLE service);
// Sends a control and fills `status` with the service's status after the
// handler ran. ERROR_SERVICE_NOT_ACTIVE when no live process runs the
// service; ERROR_INVALID_SERVICE_CONTROL when the service does not accept the
// control; ERROR_SERVICE_CANNOT_ACCEPT_CTRL while it is starting or stopping;
// ERROR_SERVICE_REQUEST_TIMEOUT when the handler does not return within 30
// seconds. INTERROGATE always answers a live service's status.
DWORD ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);
// The same with an event type and event data (SERVICE_CONTROL_SESSIONCHANGE
// takes a WTSSESSION_NOTIFICATION), as the system sends them.
DWORD ControlServiceEx(SC_HANDLE service, DWORD control, DWORD eventType, const void* eventData,
                       DWORD eventDataSize, SERVICE_STATUS* status);
DWORD CloseServiceHandle(SC_HANDLE handle);

}  // namespace velo::platform
