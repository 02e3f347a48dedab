#pragma once
// The console as a Windows program sees it: whether the process has one, and
// the handlers that run when the user presses Ctrl-C or the console goes.
#include "platform/Win32Error.h"

namespace velo::platform {

// GetConsoleWindow: true when a terminal is on stdin, stdout or stderr, or
// the process has a controlling terminal. A service started by the service
// layer has none.
bool HasConsoleWindow();

// Console control events, with the signals that raise them here.
inline constexpr DWORD CTRL_C_EVENT = 0;         // SIGINT
inline constexpr DWORD CTRL_BREAK_EVENT = 1;     // SIGQUIT
inline constexpr DWORD CTRL_CLOSE_EVENT = 2;     // SIGHUP
inline constexpr DWORD CTRL_SHUTDOWN_EVENT = 6;  // SIGTERM

// Returns true when it handled the event.
using PHANDLER_ROUTINE = bool (*)(DWORD ctrlType);

// SetConsoleCtrlHandler: adds (or removes) a handler. On an event the
// handlers run on a thread of their own, the last added first, until one
// returns true; when none does, the signal's default action ends the process.
// Catching the signals starts with the first handler added.
bool SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, bool add);

}  // namespace velo::platform
