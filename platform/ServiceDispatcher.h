#pragma once
// The service process side of the service layer, shaped after Windows'
// service control dispatcher: the process hands its service main to
// StartServiceCtrlDispatcher, which runs it on a thread of its own while the
// calling thread takes controls from the control socket and calls the
// registered handler with them, one at a time. The dispatcher answers each
// control with the status that the service last reported.
//
// SIGTERM to the process is a stop control (a shutdown control when the
// service accepts only that); it waits while the service is starting and is
// delivered once it runs. When the service accepts neither, SIGTERM ends the
// process as usual.
#include <string>

#include "platform/ServiceTypes.h"

namespace velo::platform {

using LPSERVICE_MAIN_FUNCTION = DWORD (*)(DWORD argc, wchar_t** argv);
// Control code, event type, event data (a WTSSESSION_NOTIFICATION for
// SERVICE_CONTROL_SESSIONCHANGE, else null) and the registration's context.
// Returning ERROR_CALL_NOT_IMPLEMENTED tells the sender the control is not
// handled.
using LPHANDLER_FUNCTION_EX = DWORD (*)(DWORD control, DWORD eventType, void* eventData,
                                        void* context);

struct SERVICE_TABLE_ENTRY {
  std::wstring serviceName;
  LPSERVICE_MAIN_FUNCTION serviceProc = nullptr;
};

struct ServiceStatusObject;
using SERVICE_STATUS_HANDLE = ServiceStatusObject*;

// Runs the service: its main gets argc 1 and the service name as argv[0].
// Returns ERROR_SUCCESS once the service has reported SERVICE_STOPPED and its
// main has returned (or its main returned without registering a handler).
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when the process was not started by
// the service layer, or its control socket cannot be set up.
DWORD StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY& entry);

// Registers the control handler of the running service. `handle` receives
// the status handle for SetServiceStatus. ERROR_SERVICE_NOT_IN_EXE when no
// dispatcher runs in this process or the name is not its service's.
DWORD RegisterServiceCtrlHandlerEx(const std::wstring& serviceName, LPHANDLER_FUNCTION_EX handler,
                                   void* context, SERVICE_STATUS_HANDLE* handle);

// Records the service's status; the dispatcher answers controls with it.
// ERROR_INVALID_HANDLE for a null or stale handle (console start has none).
DWORD SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& status);

}  // namespace velo::platform
