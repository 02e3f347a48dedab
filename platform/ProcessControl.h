#pragma once
// Whether a process still runs, waiting for it to end and ending it,
// standing in for OpenProcess with WaitForSingleObject and TerminateProcess.
// Read from /proc afresh on every call.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace velo::platform {

// A child this process started and never waits for itself (a program that
// outlives its caller, such as a user's tray program). Once it has ended,
// IsProcessRunning, WaitProcessEnd and ReapAdoptedChildren collect it, so it
// does not linger as a zombie that still looks like a process.
void AdoptChildProcess(pid_t pid);
// Collects every adopted child that has ended.
void ReapAdoptedChildren();

// True while the process exists and has not ended; one that has ended but
// was not yet waited for (a zombie) counts as ended.
bool IsProcessRunning(pid_t pid);

// True when the process holds a TCP socket listening on a loopback address:
// a program that serves 127.0.0.1 is ready for its callers.
bool IsProcessListeningOnLoopback(pid_t pid);
// The ports of the TCP sockets the process holds that listen on a loopback
// address, each once, in the order its descriptors are listed; none when
// its descriptors cannot be read (gone, or another user's without root).
std::vector<int> LoopbackListeningPorts(pid_t pid);

// Waits at most timeoutMs for the process to end; true when it has ended
// (or never existed).
bool WaitProcessEnd(pid_t pid, int timeoutMs);

// Asks the process to end (SIGTERM) and waits at most graceMs; one still
// running then is killed (SIGKILL) and waited for a little longer. False
// when the first signal could not be sent (no such process, no right).
bool EndProcess(pid_t pid, int graceMs);

// Ends the process at once (SIGKILL), as TerminateProcess does; no wait.
// False when the signal could not be sent (no such process, no right, or an
// id that names no single process: 0 and below).
bool KillProcess(pid_t pid);

// The value of one variable in the process's environment as it was started;
// empty when the variable is not set there or the environment cannot be read
// (another user's process when not running as root).
std::optional<std::string> ProcessEnvironmentValue(pid_t pid, const std::string& name);

// True when the process runs under this VELOTRA_ROOT (unset standing for
// the default): the root stands for the machine, so a program of another
// root belongs to another installation. False when its environment cannot be
// read (gone, or another user's without root); a process that is ending reads
// as having no variables, so the default root.
bool IsProcessOfThisRoot(pid_t pid);

}  // namespace velo::platform
