#pragma once
// velomgr's watchdog: every 10 seconds it looks for a process of the transfer
// service (of this VELOTRA_ROOT); when there is none, it ends the processes
// that hold the service's ports and starts the service again. One watchdog at
// most runs at a time; a stop or pause ends it at its next wait.
#include <string>

// Starts the watchdog unless one runs. A watchdog that was told to stop but
// is still busy in a command is kept and told to go on, so a pause followed
// at once by a continue leaves exactly one. Throws std::system_error when no
// thread can be made.
void StartWatchdogThread();

// Sets the stop flag and wakes the watchdog's waits; does not wait for it.
void StopWatchdogThread();

// Stops the watchdog and waits until its thread has ended (a command it is
// running is finished first).
void JoinWatchdogThread();

// How many watchdog threads are running (0 or 1).
int RunningWatchdogCount();

// The thread body: rounds until the stop flag is set.
void WatchdogThreadProc();

// One round: when no transfer service runs, the owners of the watched ports
// are ended and the service is started. Its console lines go to the standard
// output. Returns early, acting no further, once the stop flag is set, and
// does nothing while the root folder (VELOTRA_ROOT) is missing.
void RunWatchdogRound();

// True when a process of this root runs whose executable file name is the
// name ("velosvc.exe" stands for the program velosvc). False, too, when the
// stop flag was set during the search.
bool IsProcessRunning(const std::wstring& name);

// "taskkill /F /pid <id>": ends the process at once when the id is a decimal
// process id above 1, not this process's, of a process of this root; any
// other id ends nothing (as taskkill fails for it). Prints the command line
// either way. True when the process was signalled.
bool EndPortOwner(const std::string& id);

// Whether the stop flag is set.
bool WatchdogStopRequested();
