#pragma once
// Running a program and waiting for it, standing in for CreateProcess with
// WaitForSingleObject and GetExitCodeProcess, or starting one that is not
// waited for, standing in for ShellExecuteEx: the program is executed
// directly (no command shell, so nothing in the arguments is interpreted),
// with this process's environment, standard streams and working folder.
#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/Win32Error.h"

namespace velo::platform {

// Runs argv[0] (a path) with argv as its argument vector and waits until it
// ends. On ERROR_SUCCESS `exitCode` holds the program's exit status, or
// -signal when a signal ended it. ERROR_INVALID_PARAMETER for an empty argv;
// ERROR_FILE_NOT_FOUND or ERROR_ACCESS_DENIED when the program cannot be
// executed; ERROR_NOT_ENOUGH_MEMORY when no process could be made. The
// child inherits no descriptor besides the standard streams.
DWORD RunProgramAndWait(const std::vector<std::string>& argv, int* exitCode);

// Starts argv[0] (a path) with argv as its argument vector in a session of
// its own and returns once it runs, without waiting for its end; the child
// is adopted (platform/ProcessControl.h), so it is collected once it has
// ended. *pid gets its id on ERROR_SUCCESS (0 otherwise). The errors are
// those of RunProgramAndWait.
DWORD StartProgram(const std::vector<std::string>& argv, pid_t* pid);

// For a forked child about to exec: closes every descriptor above the
// standard streams except keepFd (the pipe that reports a failed exec),
// restores the default signal dispositions and unblocks every signal, so the
// program starts as if from a clean parent. Async-signal-safe.
void ResetChildBeforeExec(int keepFd);
// The same keeping a second descriptor too (one the program inherits; -1:
// none).
void ResetChildBeforeExec(int keepFd, int alsoKeepFd);

}  // namespace velo::platform
