#pragma once
// The process's last word when it dies of a fatal signal (SIGSEGV, SIGBUS,
// SIGILL, SIGFPE, SIGABRT, SIGSYS): the Linux form of an unhandled-exception
// filter that writes a minidump.
//
// On a fatal signal, when the dump folder exists, the handler
//  1. names the dump "<folder>/<prefix>_YYYYMMDDhhmmss.dmp" after the local
//     time of the crash and creates it,
//  2. deletes the oldest dumps of the prefix while the prefix's dumps add up
//     to 1 MiB or more (at most 32 per crash; never the new one),
//  3. writes the dump: the signal, its code, the fault address, process and
//     thread ids, the program's path, the time, a backtrace of the crashing
//     thread and the process's memory map (to place the addresses),
//  4. appends an INI section "[YYYYMMDD_hhmmssmmm]" with Prefix, DumpPath,
//     ProcessId, CrashModulePath and SuccessWriteDump (yes/no) to
//     "<folder>/CrashDmp.log",
//  5. restores the signal's default action and raises it again, so the
//     process still dies of it (and dumps core where the system does).
// When the folder is missing nothing is written. Only one thread writes; a
// second thread that crashes meanwhile waits for the first to end the
// process.
//
// The handler is async-signal-safe: no allocation, no stdio, no locks. The
// paths, the program's path and the local-time offsets are prepared at
// install time; the crash time is read with clock_gettime and turned into
// local time with the offsets in force (daylight-saving changes in the next
// 400 days included).
//
// Stack overflows: the handler runs on an alternate signal stack, which is
// per thread. Install gives the calling thread one; another thread needs
// EnableCrashSignalStack for its own overflows to be caught.
#include <string>

namespace velo::platform {

// Sets the prefix and folder (UTF-8; the folder is not created) and the
// program path for the record, and installs the handler for every fatal
// signal, replacing whatever handler was there. May be called again to
// change the settings; the handler switches to the new ones atomically.
// False when a value is too long to hold (prefix 1039 bytes, folder and
// path 4095) or a handler cannot be installed.
bool InstallCrashHandler(const std::string& prefix, const std::string& folder,
                         const std::string& modulePath);

// Gives the calling thread an alternate signal stack unless it has one.
bool EnableCrashSignalStack();

// The dump pruning of step 2, usable outside a crash too: while the regular
// files "<prefix>_*.dmp" of the folder (names starting with "." skipped)
// add up to 1 MiB or more, deletes the one with the smallest name (the
// oldest), except `keepName` (may be null). At most 32 passes. Returns the
// number deleted. Async-signal-safe.
int PruneCrashDumps(const char* folder, const char* prefix, const char* keepName);

// The limits of pruning, for callers and tests.
inline constexpr unsigned long long kCrashDumpBudgetBytes = 1048576;
inline constexpr int kCrashDumpMaxPrunePasses = 32;

}  // namespace velo::platform
