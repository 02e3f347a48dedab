/*
 * Looks up a fixed English sentence for a numeric error code in one switch, with no state and no
 * call to the system, so a code gives the same text each time. Codes without a case leave early
 * with an empty string; the others meet at the end, where the line ending is added once.
 */
#include "platform/Win32Error.h"

namespace velo::platform {

std::wstring FormatSystemMessage(DWORD code) {
  // Null only until the switch: a case assigns a literal or the default returns. A new case must
  // set it too, since building a wstring from a null pointer is undefined.
  const wchar_t* text = nullptr;
  switch (code) {
    // ERROR_SUCCESS is also 0, so this label covers it; a second label for it would be a duplicate
    // case and not compile.
    case NO_ERROR: text = L"The operation succeeded."; break;
    case ERROR_FILE_NOT_FOUND: text = L"The file or entry could not be found."; break;
    case ERROR_PATH_NOT_FOUND: text = L"The path could not be found."; break;
    case ERROR_ACCESS_DENIED: text = L"Access is not allowed."; break;
    case ERROR_INVALID_HANDLE: text = L"The handle is not valid."; break;
    case ERROR_NOT_ENOUGH_MEMORY: text = L"There is not enough memory for this operation."; break;
    case ERROR_INVALID_DATA: text = L"The data is not valid."; break;
    case ERROR_INVALID_PARAMETER: text = L"A parameter is not valid."; break;
    case ERROR_CALL_NOT_IMPLEMENTED: text = L"This operation is not supported."; break;
    case ERROR_INVALID_NAME: text = L"The name is not valid."; break;
    case ERROR_BAD_PATHNAME: text = L"The path name is not valid."; break;
    case WAIT_TIMEOUT: text = L"The wait ended before the operation completed."; break;
    case ERROR_BADDB: text = L"The registry store is damaged and cannot be read."; break;
    case ERROR_KEY_DELETED: text = L"The registry key has been deleted."; break;
    case ERROR_INVALID_SERVICE_CONTROL: text = L"The service does not accept this control."; break;
    case ERROR_SERVICE_REQUEST_TIMEOUT: text = L"The service did not answer the request in time."; break;
    case ERROR_SERVICE_ALREADY_RUNNING: text = L"The service is already running."; break;
    case ERROR_SERVICE_DOES_NOT_EXIST: text = L"No service with this name is installed."; break;
    case ERROR_SERVICE_CANNOT_ACCEPT_CTRL: text = L"The service cannot take controls in its present state."; break;
    case ERROR_SERVICE_NOT_ACTIVE: text = L"The service is not running."; break;
    case ERROR_FAILED_SERVICE_CONTROLLER_CONNECT:
      text = L"The program was not started as a service, so it cannot reach the service controller.";
      break;
    case ERROR_PROCESS_ABORTED: text = L"The service process ended or stopped before the service was running."; break;
    case ERROR_SERVICE_MARKED_FOR_DELETE: text = L"The service is marked for removal."; break;
    case ERROR_SERVICE_EXISTS: text = L"A service with this name is already installed."; break;
    case ERROR_SERVICE_NOT_IN_EXE: text = L"This program does not run the named service."; break;
    case ERROR_PRIVILEGE_NOT_HELD: text = L"A required privilege is not held by the caller."; break;
    case ERROR_NONE_MAPPED: text = L"No account has this name."; break;
    case ERROR_UNSUPPORTED_TYPE: text = L"The value has a type that this operation does not read."; break;
    // Returning here keeps the line ending off, so a caller can test for an unknown code with
    // empty().
    default: return {};
  }
  // For 1062 this gives "The service is not running." followed by "\r\n"; the literals above must
  // not carry their own ending.
  return std::wstring(text) + L"\r\n";
}

}  // namespace velo::platform
