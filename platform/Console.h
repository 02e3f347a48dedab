#pragma once
// The console as a Windows program sees it: whether the process has one, and
// the handlers that run when the user presses Ctrl-C or the console goes.
#include "platform/Win32Error.h"

namespace velo::platform {

// GetConsoleWindow. On Windows every program started by a person or a script
// has its console; only a service started by the service control manager has
// none. So here: true unless the process was started by the service layer
// (its start marker is in the environment, or the dispatcher took it). A
// terminal plays no part: a run from a script, a pipe, CI or nohup has a
// console too.
bool HasConsoleWindow();

// Called by the service dispatcher when it takes the start marker out of the
// environment (so the service's children do not inherit it): the process
// keeps counting as one without a console.
void MarkStartedByServiceLayer();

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
